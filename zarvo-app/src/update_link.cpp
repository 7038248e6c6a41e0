#include "zarvo/ui/update_link.hpp"

#include <memory>

#include "zarvo/update/apply.hpp"
#include "zarvo/update/check.hpp"
#include "zarvo/update/state.hpp"

namespace zarvo::ui {

UpdateLink start_update_check() {
  auto state = std::make_shared<zarvo::update::UpdateState>();
  zarvo::update::start_check(state);
  UpdateLink link;
  // A poisoned lock keeps the last status the badge showed.
  link.status = [state, last = UpdateStatus::Idle]() mutable {
    if (auto s = state->status()) last = *s;
    return last;
  };
  link.on_click = [state] { zarvo::update::on_update_click(state); };
  return link;
}

}  // namespace zarvo::ui
