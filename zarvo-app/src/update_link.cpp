#include "zarvo/ui/update_link.hpp"

namespace zarvo::ui {

UpdateLink start_update_check() {
  // UPDATER: the updater library is not linked yet. Once it is, create its
  // shared state here, start its check thread with a second handle on it, and
  // return a link whose status reads that state and whose click applies the
  // update. Until then the badge stays idle and its click does nothing.
  return UpdateLink{};
}

}  // namespace zarvo::ui
