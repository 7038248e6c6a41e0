#pragma once
// Headless Chromium as a WebRTC viewer for tests (chromium_viewer.py drives
// it over its debugging port): it answers an offer with its candidates in
// the answer and reports how many video frames it decoded.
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

 private:
  std::optional<std::string> call(const std::string& line, std::chrono::seconds limit);

  std::optional<zarvo_core::process::Child> child_;
  zarvo_core::process::UniqueFd in_;
  zarvo_core::process::UniqueFd out_;
  std::string buffer_;
  std::string error_;
};

}  // namespace zarvo_rtc::webrtc::testing
