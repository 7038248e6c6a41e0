#include "zarvo_rtc/engine.hpp"

namespace zarvo_rtc::engine {

void emit(const EventSender& events, EngineEvent event) {
  // A view that is gone is not an error of the engine.
  (void)events.send(std::move(event));
}

}  // namespace zarvo_rtc::engine
