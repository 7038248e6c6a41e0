// The probe's decisions and the ffmpeg location, each scenario in a fresh
// process of the media tool with stand-in ffmpeg programs.
#include "zarvo_media/probe.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "tool_support.hpp"

namespace {

using namespace zarvo_media;
using namespace zarvo_media::testing;
using probe::CaptureBackend;
using probe::EncoderBackend;
using probe::VideoCodec;

// --- pure parts ----------------------------------------------------------------

TEST(ProbeTypes, TextsAndOrder) {
  // The enumerators are expected to number 0 to 6 in this order, and is_hardware is true exactly
  // for the first five, NVENC to QSV. x264 and OpenH264 are software.
  const std::pair<EncoderBackend, const char*> encoders[] = {
      {EncoderBackend::Nvenc, "NVENC"}, {EncoderBackend::Vaapi, "VA-API"}, {EncoderBackend::Amf, "AMF"},
      {EncoderBackend::VideoToolbox, "VideoToolbox"}, {EncoderBackend::Qsv, "QSV"}, {EncoderBackend::X264, "x264"},
      {EncoderBackend::OpenH264, "OpenH264"}};
  int i = 0;
  for (auto [e, text] : encoders) {
    EXPECT_EQ(static_cast<int>(e), i) << text;
    EXPECT_EQ(probe::to_string(e), text);
    EXPECT_EQ(EncoderBackend{e}.is_hardware(), i < 5) << text;
    ++i;
  }
  // Capture backends number 0 to 5, with the test source last.
  const std::pair<CaptureBackend, const char*> captures[] = {
      {CaptureBackend::PipeWire, "PipeWire"}, {CaptureBackend::X11, "X11"}, {CaptureBackend::AvFoundation, "AVFoundation"},
      {CaptureBackend::Dda, "DDA"},           {CaptureBackend::Gdi, "GDI"}, {CaptureBackend::TestSrc, "testsrc"}};
  i = 0;
  for (auto [c, text] : captures) {
    EXPECT_EQ(static_cast<int>(c), i++) << text;
    EXPECT_EQ(probe::to_string(c), text);
  }
  // GpuVendor formats through fmt with these texts, and Unknown is last.
  const std::pair<probe::GpuVendor, const char*> gpus[] = {{probe::GpuVendor::Nvidia, "NVIDIA"},
                                                           {probe::GpuVendor::Amd, "AMD"},
                                                           {probe::GpuVendor::Intel, "Intel"},
                                                           {probe::GpuVendor::Apple, "Apple"},
                                                           {probe::GpuVendor::Unknown, "unknown"}};
  i = 0;
  for (auto [g, text] : gpus) {
    EXPECT_EQ(static_cast<int>(g), i++) << text;
    EXPECT_EQ(fmt::format("{}", probe::GpuVendor{g}), text);
  }
}

TEST(ProbeTypes, CaptureWords) {
  // Matching ignores case and accepts aliases such as Portal for PipeWire and GdiGrab for GDI.
  // Surrounding spaces are not trimmed. "avfoundation" and the empty string give nothing.
  const std::pair<const char*, std::optional<CaptureBackend>> cases[] = {
      {"pipewire", CaptureBackend::PipeWire}, {"Portal", CaptureBackend::PipeWire}, {"x11", CaptureBackend::X11},
      {"DDA", CaptureBackend::Dda},           {"ddagrab", CaptureBackend::Dda},      {"gdi", CaptureBackend::Gdi},
      {"GdiGrab", CaptureBackend::Gdi},       {"test", CaptureBackend::TestSrc},     {"testsrc", CaptureBackend::TestSrc},
      {" x11", std::nullopt},                 {"x11 ", std::nullopt},                {"avfoundation", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(CaptureBackend::from_word(word), want) << "'" << word << "'";
}

TEST(ProbeTypes, EncoderNamesAndEncoderFor) {
  // A backend and codec pair maps to ffmpeg's encoder name. A pair with no such encoder, such as
  // VideoToolbox with AV1 or x264 with HEVC, gives nullopt.
  EXPECT_EQ(probe::ffmpeg_encoder_name(EncoderBackend::Nvenc, VideoCodec::Av1), "av1_nvenc");
  EXPECT_EQ(probe::ffmpeg_encoder_name(EncoderBackend::Amf, VideoCodec::Hevc), "hevc_amf");
  EXPECT_EQ(probe::ffmpeg_encoder_name(EncoderBackend::Qsv, VideoCodec::H264), "h264_qsv");
  EXPECT_EQ(probe::ffmpeg_encoder_name(EncoderBackend::VideoToolbox, VideoCodec::Av1), std::nullopt);
  EXPECT_EQ(probe::ffmpeg_encoder_name(EncoderBackend::OpenH264, VideoCodec::H264), "libopenh264");
  EXPECT_EQ(probe::ffmpeg_encoder_name(EncoderBackend::X264, VideoCodec::Hevc), std::nullopt);

  // encoder_for reads the field for the codec, so the unset HEVC field gives nullopt.
  probe::MediaProbe p;
  p.h264_encoder = EncoderBackend::VideoToolbox;
  p.av1_encoder = EncoderBackend::Vaapi;
  EXPECT_EQ(p.encoder_for(VideoCodec::H264), EncoderBackend::VideoToolbox);
  EXPECT_EQ(p.encoder_for(VideoCodec::Hevc), std::nullopt);
  EXPECT_EQ(p.encoder_for(VideoCodec::Av1), EncoderBackend::Vaapi);
}

TEST(ProbePickHwEncoder, Decisions) {
  struct Case {
    const char* name;
    VideoCodec codec;
    std::string listing;
    bool node;
    std::optional<EncoderBackend> want;
    std::vector<std::string> notes;
  };
  // A listing with both VA-API and VideoToolbox encoders for H.264 and HEVC, but only VA-API for
  // AV1.
  const std::string both = " V..... h264_vaapi\n V..... hevc_vaapi\n V..... av1_vaapi\n V..... h264_videotoolbox\n"
                           " V..... hevc_videotoolbox\n";
  // VA-API wins only when the render-node flag is set; otherwise VideoToolbox is next. With no
  // usable encoder the result is nullopt and no note is added. Lines ending in \r\n are matched
  // like \n lines.
  const Case cases[] = {
      {"vaapi with node wins", VideoCodec::H264, both, true, EncoderBackend::Vaapi, {"H.264 via VA-API"}},
      {"vaapi without node passed over", VideoCodec::H264, both, false, EncoderBackend::VideoToolbox,
       {"H.264 via VideoToolbox"}},
      {"hevc videotoolbox", VideoCodec::Hevc, both, false, EncoderBackend::VideoToolbox, {"HEVC via VideoToolbox"}},
      {"av1 vaapi", VideoCodec::Av1, both, true, EncoderBackend::Vaapi, {"AV1 via VA-API"}},
      {"av1 has no videotoolbox", VideoCodec::Av1, both, false, std::nullopt, {}},
      {"vaapi only, no node", VideoCodec::Hevc, " V..... hevc_vaapi\n", false, std::nullopt, {}},
      {"other codec's encoder only", VideoCodec::Hevc, " V..... h264_videotoolbox\n", true, std::nullopt, {}},
      {"crlf lines", VideoCodec::H264, "x\r\n V..... h264_videotoolbox H.264\r\n", false,
       EncoderBackend::VideoToolbox, {"H.264 via VideoToolbox"}},
      {"empty listing", VideoCodec::H264, "", true, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // Starting with "earlier" proves that the picker appends its note instead of replacing the
    // list.
    std::vector<std::string> notes{"earlier"};
    EXPECT_EQ(probe::pick_hw_encoder(c.codec, c.listing, c.node, notes), c.want) << c.name;
    std::vector<std::string> want_notes{"earlier"};
    want_notes.insert(want_notes.end(), c.notes.begin(), c.notes.end());
    EXPECT_EQ(notes, want_notes) << c.name;
  }
  // A name split across lines is not listed.
  EXPECT_FALSE(probe::encoder_listed("h264_video\ntoolbox", "h264_videotoolbox"));
  // A line that contains the name, here in libx264rgb and its description, counts as listed.
  EXPECT_TRUE(probe::encoder_listed(" V....D libx264rgb   libx264 RGB", "libx264"));
}

// HEVC comes before AV1 when both have encoders, and H.264 is always last and always present.
TEST(ProbePreferredCodecs, OrderAlwaysEndsWithH264) {
  using V = std::vector<VideoCodec>;
  const auto some = std::optional<EncoderBackend>{EncoderBackend::Vaapi};
  EXPECT_EQ(probe::preferred_codecs(std::nullopt, std::nullopt), (V{VideoCodec::H264}));
  EXPECT_EQ(probe::preferred_codecs(some, std::nullopt), (V{VideoCodec::Hevc, VideoCodec::H264}));
  EXPECT_EQ(probe::preferred_codecs(std::nullopt, some), (V{VideoCodec::Av1, VideoCodec::H264}));
  EXPECT_EQ(probe::preferred_codecs(some, some), (V{VideoCodec::Hevc, VideoCodec::Av1, VideoCodec::H264}));
}

// --- ffmpeg location --------------------------------------------------------------

class ProbeProcess : public ::testing::Test {
 public:
  // Every file a test creates, the tool included, lives under this directory.
  TempDir tmp;
  // The tool placed inside a bundle: <tmp>/Zarvo.app/Contents/MacOS/zarvo.
  fs::path macos() const { return tmp / "Zarvo.app/Contents/MacOS"; }
  fs::path contents() const { return tmp / "Zarvo.app/Contents"; }
  fs::path exe() const { return macos() / "zarvo"; }
  // Creates the directory when asked. Used as the whole PATH, so no program is found through it.
  fs::path empty_dir() const {
    fs::create_directories(tmp / "empty");
    return tmp / "empty";
  }
  // Places a fresh copy of the media tool at exe() before each test.
  void SetUp() override { place_tool(exe()); }
};

TEST_F(ProbeProcess, LocationSearchOrder) {
  struct Case {
    const char* name;
    std::function<void(const ProbeProcess&)> setup;  // files to create
    std::function<std::vector<std::string>(const ProbeProcess&)> env;
    std::function<std::string(const ProbeProcess&)> want;
  };
  // Both listings are empty, since these cases only need an executable file to be found.
  const std::string script = stand_in_lister("", "");
  auto on_path = [&](const ProbeProcess& t) {
    write_file(t.tmp / "bin/ffmpeg", script, true);
  };
  // PATH holds only the bin directory that on_path fills.
  auto path_env = [](const ProbeProcess& t) { return std::vector<std::string>{"PATH=" + (t.tmp / "bin").string()}; };
  // ZARVO_FFMPEG wins when it names a file and is returned as written, "./" included. Otherwise
  // the order is beside the executable (ffmpeg, ffmpeg.exe, ffmpeg/ffmpeg), Contents/Resources,
  // Contents/Helpers, then PATH. Hits beside the tool are made canonical, which also resolves a
  // symbolic link. PATH hits are returned as found, skipping entries that are not executable or
  // are directories.
  const Case cases[] = {
      {"ZARVO_FFMPEG taken unchanged",
       [&](const ProbeProcess& t) {
         write_file(t.tmp / "custom/ff", script, true);
         write_file(t.macos() / "ffmpeg", script, true);
         on_path(t);
       },
       [](const ProbeProcess& t) {
         return std::vector<std::string>{"ZARVO_FFMPEG=" + (t.tmp / "custom/./ff").string(),
                                         "PATH=" + (t.tmp / "bin").string()};
       },
       [](const ProbeProcess& t) { return (t.tmp / "custom/./ff").string(); }},
      {"ZARVO_FFMPEG naming a directory is ignored",
       [&](const ProbeProcess& t) {
         fs::create_directories(t.tmp / "dir");
         on_path(t);
       },
       [](const ProbeProcess& t) {
         return std::vector<std::string>{"ZARVO_FFMPEG=" + (t.tmp / "dir").string(), "PATH=" + (t.tmp / "bin").string()};
       },
       [](const ProbeProcess& t) { return (t.tmp / "bin/ffmpeg").string(); }},
      {"ZARVO_FFMPEG naming a missing file is ignored", on_path,
       [](const ProbeProcess& t) {
         return std::vector<std::string>{"ZARVO_FFMPEG=" + (t.tmp / "nope").string(),
                                         "PATH=" + (t.tmp / "bin").string()};
       },
       [](const ProbeProcess& t) { return (t.tmp / "bin/ffmpeg").string(); }},
      {"beside the executable first",
       [&](const ProbeProcess& t) {
         write_file(t.macos() / "ffmpeg", script, true);
         write_file(t.contents() / "Resources/ffmpeg", script, true);
         write_file(t.contents() / "Helpers/ffmpeg", script, true);
         on_path(t);
       },
       path_env, [](const ProbeProcess& t) { return fs::canonical(t.macos() / "ffmpeg").string(); }},
      {"ffmpeg.exe beside", [&](const ProbeProcess& t) { write_file(t.macos() / "ffmpeg.exe", script, true); },
       path_env, [](const ProbeProcess& t) { return fs::canonical(t.macos() / "ffmpeg.exe").string(); }},
      {"ffmpeg folder beside",
       [&](const ProbeProcess& t) {
         write_file(t.macos() / "ffmpeg/ffmpeg", script, true);
         write_file(t.contents() / "Resources/ffmpeg", script, true);
       },
       path_env, [](const ProbeProcess& t) { return fs::canonical(t.macos() / "ffmpeg/ffmpeg").string(); }},
      {"then Contents/Resources",
       [&](const ProbeProcess& t) {
         write_file(t.contents() / "Resources/ffmpeg", script, true);
         write_file(t.contents() / "Helpers/ffmpeg", script, true);
         on_path(t);
       },
       path_env, [](const ProbeProcess& t) { return fs::canonical(t.contents() / "Resources/ffmpeg").string(); }},
      {"then Contents/Helpers",
       [&](const ProbeProcess& t) {
         write_file(t.contents() / "Helpers/ffmpeg", script, true);
         on_path(t);
       },
       path_env, [](const ProbeProcess& t) { return fs::canonical(t.contents() / "Helpers/ffmpeg").string(); }},
      {"symbolic link beside resolved",
       [&](const ProbeProcess& t) {
         write_file(t.tmp / "real/ffmpeg-5.1", script, true);
         fs::create_symlink(t.tmp / "real/ffmpeg-5.1", t.macos() / "ffmpeg");
       },
       path_env, [](const ProbeProcess& t) { return fs::canonical(t.tmp / "real/ffmpeg-5.1").string(); }},
      {"PATH: first executable hit",
       [&](const ProbeProcess& t) {
         write_file(t.tmp / "a/ffmpeg", script, false);  // not executable
         fs::create_directories(t.tmp / "b/ffmpeg");      // a directory
         write_file(t.tmp / "c/ffmpeg", script, true);
         write_file(t.tmp / "d/ffmpeg", script, true);
       },
       [](const ProbeProcess& t) {
         return std::vector<std::string>{"PATH=" + (t.tmp / "a").string() + ":" + (t.tmp / "b").string() + ":" +
                                         (t.tmp / "c").string() + ":" + (t.tmp / "d").string()};
       },
       [](const ProbeProcess& t) { return (t.tmp / "c/ffmpeg").string(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This deletes the tool as well, so it is placed again before each case's setup.
    fs::remove_all(tmp.path());
    place_tool(exe());
    c.setup(*this);
    auto r = run_tool(exe(), {"path"}, c.env(*this));
    EXPECT_EQ(r.fields["path"], c.want(*this));
    // Whichever location wins, the tool reports ffmpeg as available.
    EXPECT_EQ(r.fields["available"], "true");
  }
}

TEST_F(ProbeProcess, NoFfmpegAnywhere) {
  // An empty directory as the whole PATH, with no ZARVO_FFMPEG, leaves nothing to find.
  const std::vector<std::string> env{"PATH=" + empty_dir().string()};
  auto r = run_tool(exe(), {"path"}, env);
  // Without a hit, the path falls back to the bare name and is reported as not available.
  EXPECT_EQ(r.fields["path"], "ffmpeg");
  EXPECT_EQ(r.fields["available"], "false");
  // Both listings come back empty instead of failing.
  EXPECT_EQ(run_tool(exe(), {"list", "encoders"}, env).out, "");
  EXPECT_EQ(run_tool(exe(), {"avdevices"}, env).out, "");

  auto p = run_tool(exe(), {"probe"}, env);
  EXPECT_EQ(p.fields["ffmpeg_found"], "false");
  // With no ffmpeg, the probe still chooses x264 for H.264, offers only H.264 and captures from
  // the test source.
  EXPECT_EQ(p.fields["h264"], "X264");
  EXPECT_EQ(p.fields["available"], "[H264]");
  EXPECT_EQ(p.fields["codec"], "H264");
  EXPECT_EQ(p.fields["capture"], "TestSrc");
  // The notes come in a fixed order: GPU, H.264 decision, session, capture, then ffmpeg.
  EXPECT_EQ(p.notes, (std::vector<std::string>{
                         "gpu=Apple windows=false",
                         "no h264 encoder listed by ffmpeg; defaulting to libx264",
                         "session=? desktop=? wayland=None display=None gst=false",
                         "no desktop capture device; using synthetic testsrc",
                         "ffmpeg missing (looked for sidecar + PATH)",
                     }));
}

TEST_F(ProbeProcess, BareNameCountsAsAvailableOnceFfmpegAppearsOnPath) {
  write_file(tmp / "later/ffmpeg", stand_in_lister("", ""), true);
  // The tool checks availability, switches PATH to the given directory and checks again. The bare
  // name becomes available, so the first negative answer is not kept.
  auto r = run_tool(exe(), {"available-after-path-change", (tmp / "later").string()},
                    {"PATH=" + empty_dir().string()});
  EXPECT_EQ(r.out, "path=ffmpeg\navailable=false\npath=ffmpeg\navailable=true\n");
}

TEST_F(ProbeProcess, ListingsPassTheirArgumentsAndDecodeText) {
  const std::string log = (tmp / "args.log").string();
  // Invalid UTF-8: a lone continuation byte and a truncated sequence.
  write_file(tmp / "ff", stand_in_ffmpeg("out \x80 ok \xE2\x82\n", "err \xFF\n", log, 1), true);
  const std::vector<std::string> env{"ZARVO_FFMPEG=" + (tmp / "ff").string()};
  // The encoder listing is standard output alone. Each invalid sequence, the lone \x80 and the
  // truncated \xE2\x82, becomes one U+FFFD, encoded EF BF BD.
  EXPECT_EQ(run_tool(exe(), {"list", "encoders"}, env).out, "out \xEF\xBF\xBD ok \xEF\xBF\xBD\n");
  // The device listing is standard error followed by standard output, each decoded the same way.
  EXPECT_EQ(run_tool(exe(), {"avdevices"}, env).out, "err \xEF\xBF\xBD\nout \xEF\xBF\xBD ok \xEF\xBF\xBD\n");
  // One log line per call, with each argument followed by '|'. The device call passes an empty
  // argument after -i.
  EXPECT_EQ(read_file(log), "-hide_banner|-loglevel|info|-encoders|\n"
                            "-hide_banner|-f|avfoundation|-list_devices|true|-i||\n");
}

// --- probe decisions -----------------------------------------------------------------

const std::string VIDEO_TOOLBOX =
    " V....D h264_videotoolbox    VideoToolbox H.264 Encoder (codec h264)\n"
    " V....D hevc_videotoolbox    VideoToolbox H.265 Encoder (codec hevc)\n"
    " V....D libx264              libx264 H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10 (codec h264)\n";
// A device listing that names the avfoundation input device.
const std::string AV_DEVICES =
    "Devices:\n D. = Demuxing supported\n --\n D  avfoundation    AVFoundation input device\n D  lavfi\n";

class ProbeDecisions : public ProbeProcess {
 public:
  // Runs the probe with a stand-in ffmpeg on PATH answering with these
  // listings, plus the given variables.
  ToolResult run(const std::string& encoders, const std::string& devices, std::vector<std::string> extra = {}) {
    write_file(tmp / "bin/ffmpeg", stand_in_lister(encoders, devices), true);
    extra.push_back("PATH=" + (tmp / "bin").string());
    return run_tool(exe(), {"probe"}, extra);
  }
  // The note naming the ffmpeg that was found, which is expected as the last note.
  std::string ffmpeg_note() { return "ffmpeg=" + (tmp / "bin/ffmpeg").string(); }
};

TEST_F(ProbeDecisions, VideoToolboxMachine) {
  auto r = run(VIDEO_TOOLBOX, AV_DEVICES);
  EXPECT_EQ(r.fields["ffmpeg_found"], "true");
  EXPECT_EQ(r.fields["h264"], "VideoToolbox");
  EXPECT_EQ(r.fields["hevc"], "VideoToolbox");
  EXPECT_EQ(r.fields["av1"], "none");
  // The available codecs follow preferred_codecs, and the chosen codec is the first of them.
  EXPECT_EQ(r.fields["available"], "[Hevc, H264]");
  EXPECT_EQ(r.fields["codec"], "Hevc");
  EXPECT_EQ(r.fields["capture"], "AvFoundation");
  EXPECT_EQ(r.fields["gpu"], "Apple");
  EXPECT_EQ(r.fields["vaapi"], "none");
  EXPECT_EQ(r.notes, (std::vector<std::string>{
                         "gpu=Apple windows=false",
                         "H.264 via VideoToolbox",
                         "HEVC via VideoToolbox",
                         "session=? desktop=? wayland=None display=None gst=false",
                         ffmpeg_note(),
                     }));
}

TEST_F(ProbeDecisions, SoftwareH264Fallbacks) {
  struct Case {
    const char* name;
    std::string encoders;
    const char* want;
    const char* note;
  };
  // The decision note is notes[1], right after the GPU note. libx264 wins over libopenh264
  // whatever their listing order. libopenh264 is used only when x264 is absent, and with no H.264
  // encoder listed at all the probe still defaults to x264.
  const Case cases[] = {
      {"libx264 as part of a longer name", " V....D libx264rgb  libx264 H.264 RGB\n", "X264",
       "falling back to libx264 software encode"},
      {"x264 before openh264", " V..... libopenh264\n V..... libx264\n", "X264",
       "falling back to libx264 software encode"},
      {"openh264", " V..... libopenh264  OpenH264 H.264\n", "OpenH264", "falling back to libopenh264"},
      {"vaapi listed but no render node", " V....D h264_vaapi\n V....D libx264\n", "X264",
       "falling back to libx264 software encode"},
      {"nothing", " V..... mpeg4\n", "X264", "no h264 encoder listed by ffmpeg; defaulting to libx264"},
  };
  for (const auto& c : cases) {
    auto r = run(c.encoders, "");
    EXPECT_EQ(r.fields["h264"], c.want) << c.name;
    EXPECT_EQ(r.fields["available"], "[H264]") << c.name;
    ASSERT_GE(r.notes.size(), 2u) << c.name;
    EXPECT_EQ(r.notes[1], c.note) << c.name;
  }
}

TEST_F(ProbeDecisions, CodecFromEnvironment) {
  // The value is trimmed and matched without regard to case, with AVC and h264 naming H.264 and
  // H265 naming HEVC. AV1 has no encoder in this listing, and AV1, unknown, empty or non-UTF-8
  // values fall back to the default, the first available codec, HEVC.
  const std::pair<const char*, const char*> cases[] = {
      {"ZARVO_CODEC= AVC ", "H264"}, {"ZARVO_CODEC=h264", "H264"}, {"ZARVO_CODEC=H265", "Hevc"},
      {"ZARVO_CODEC=av1", "Hevc"},   {"ZARVO_CODEC=vp9", "Hevc"},  {"ZARVO_CODEC=", "Hevc"},
      {"ZARVO_CODEC=h\xFF", "Hevc"},
  };
  for (const auto& [var, want] : cases) {
    EXPECT_EQ(run(VIDEO_TOOLBOX, "", {var}).fields["codec"], want) << var;
  }
}

TEST_F(ProbeDecisions, CaptureFromEnvironmentOrDetection) {
  struct Case {
    std::vector<std::string> env;
    std::string devices;
    const char* want;
    std::vector<std::string> capture_notes;  // between the session note and the ffmpeg note
  };
  // A recognised ZARVO_CAPTURE is used even with an empty device listing, and the raw variable is
  // always noted. An unrecognised value, such as one with a leading space or "avfoundation", falls
  // back to detection. Detection finds avfoundation in the listing regardless of case, and
  // otherwise uses the test source with its note.
  const Case cases[] = {
      {{}, AV_DEVICES, "AvFoundation", {}},
      {{}, " D  lavfi\n D  x11grab\n", "TestSrc", {"no desktop capture device; using synthetic testsrc"}},
      {{}, " D  AVFOUNDATION\n", "AvFoundation", {}},
      {{"ZARVO_CAPTURE=Portal"}, AV_DEVICES, "PipeWire", {"ZARVO_CAPTURE=Portal"}},
      {{"ZARVO_CAPTURE=GDIGRAB"}, "", "Gdi", {"ZARVO_CAPTURE=GDIGRAB"}},
      {{"ZARVO_CAPTURE=test"}, AV_DEVICES, "TestSrc", {"ZARVO_CAPTURE=test"}},
      {{"ZARVO_CAPTURE= x11"}, AV_DEVICES, "AvFoundation", {"ZARVO_CAPTURE= x11"}},
      {{"ZARVO_CAPTURE=avfoundation"},
       "",
       "TestSrc",
       {"ZARVO_CAPTURE=avfoundation", "no desktop capture device; using synthetic testsrc"}},
  };
  for (const auto& c : cases) {
    auto r = run("", c.devices, c.env);
    const std::string name = c.env.empty() ? std::string{"(unset)"} : c.env[0];
    EXPECT_EQ(r.fields["capture"], c.want) << name;
    // With an empty encoder listing, the first three notes are the same in every case.
    std::vector<std::string> want{"gpu=Apple windows=false", "no h264 encoder listed by ffmpeg; defaulting to libx264",
                                  "session=? desktop=? wayland=None display=None gst=false"};
    want.insert(want.end(), c.capture_notes.begin(), c.capture_notes.end());
    want.push_back(ffmpeg_note());
    EXPECT_EQ(r.notes, want) << name;
  }
}

TEST_F(ProbeDecisions, SessionNote) {
  // An executable gst-launch-1.0 on PATH makes the note report gst=true.
  write_file(tmp / "bin/gst-launch-1.0", "#!/bin/sh\n", true);
  auto r = run("", "",
               {"XDG_SESSION_TYPE=wayland", "XDG_CURRENT_DESKTOP=GNOME", "WAYLAND_DISPLAY=wayland-0",
                "DISPLAY=:0 \"q\" \\ \t\x01"});
  ASSERT_GE(r.notes.size(), 3u);
  EXPECT_EQ(r.notes[2],
            "session=wayland desktop=GNOME wayland=Some(\"wayland-0\") display=Some(\":0 \\\"q\\\" \\\\ \\t\\u{1}\") "
            "gst=true");

  // Values that are not valid UTF-8 count as unset.
  fs::remove(tmp / "bin/gst-launch-1.0");
  // Values that are not valid UTF-8 count as unset, giving the same note as when nothing is set.
  auto bad = run("", "", {"XDG_SESSION_TYPE=x\xC3", "DISPLAY=\xFF"});
  ASSERT_GE(bad.notes.size(), 3u);
  EXPECT_EQ(bad.notes[2], "session=? desktop=? wayland=None display=None gst=false");
}

TEST_F(ProbeDecisions, AvFoundationScreenIndexFromListingOrVariable) {
  const std::string listing =
      "[AVFoundation indev @ 0x7f] AVFoundation video devices:\n"
      "[AVFoundation indev @ 0x7f] [0] FaceTime HD Camera\n"
      "[AVFoundation indev @ 0x7f] [2] Capture screen 0\n"
      "[AVFoundation indev @ 0x7f] AVFoundation audio devices:\n"
      "[AVFoundation indev @ 0x7f] [0] MacBook Pro Microphone\n";
  write_file(tmp / "ff", stand_in_ffmpeg("", listing, "", 1), true);
  const std::string ff = "ZARVO_FFMPEG=" + (tmp / "ff").string();
  const std::string want_head = "-f\navfoundation\n-capture_cursor\n1\n-framerate\n30\n-i\n";
  // The screen index is taken from the device number of the "Capture screen" line, here 2.
  EXPECT_EQ(run_tool(exe(), {"avinput"}, {ff}).out, want_head + "2:none\n");
  // ZARVO_AV_SCREEN overrides the listing and is used untrimmed, leading space included.
  EXPECT_EQ(run_tool(exe(), {"avinput"}, {ff, "ZARVO_AV_SCREEN= 7"}).out, want_head + " 7:none\n");
  // No ffmpeg: empty listing, screen 0.
  EXPECT_EQ(run_tool(exe(), {"avinput"}, {"PATH=" + empty_dir().string()}).out, want_head + "0:none\n");
}

}  // namespace
