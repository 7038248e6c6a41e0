#pragma once
// Headless Chromium as a WebRTC viewer for tests (chromium_viewer.py drives
// it over its debugging port). On its own page it answers an offer with its
// candidates in the answer and reports how many video frames it decoded; or
// it opens a page the test names (a service's watch page) and reads the texts
// of its elements.
#include <chrono>
#include <optional>
#include <string>

#include "zarvo_core/process.hpp"

namespace zarvo_rtc::webrtc::testing {

class ChromiumViewer {
 public:
  struct Stats {
    int frames_decoded = 0;
    std::string codec;  // "video/AV1", ...
    std::string state;  // the page's connection state
  };

  // Starts the browser; check error() before use.
  ChromiumViewer();
  ~ChromiumViewer();
  ChromiumViewer(const ChromiumViewer&) = delete;
  ChromiumViewer& operator=(const ChromiumViewer&) = delete;

  const std::string& error() const { return error_; }
  // The answer's SDP, or none (see error()).
  std::optional<std::string> answer(const std::string& offer_sdp);
  std::optional<Stats> stats();

  // Loads the page, granting camera and microphone to its origin (so that a
  // page on loopback offers its loopback candidates). answer() and stats()
  // work on the driver's own page only: not after this.
  bool open(const std::string& url);
  // The text content of the element with this id; none without such an
  // element (see error()).
  std::optional<std::string> text(const std::string& element_id);

 private:
  std::optional<std::string> call(const std::string& line, std::chrono::seconds limit);

  std::optional<zarvo_core::process::Child> child_;
  zarvo_core::process::UniqueFd in_;
  zarvo_core::process::UniqueFd out_;
  std::string buffer_;
  std::string error_;
};

}  // namespace zarvo_rtc::webrtc::testing
