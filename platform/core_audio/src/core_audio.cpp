// The hardware layer over PulseAudio: one connection per process (made on
// first need, never spawning a server), the taps and aggregate devices this
// process made, and one recording stream plus IO thread per started IO
// procedure.
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zarvo_platform/core_audio.hpp"

namespace zarvo_platform::core_audio {

// One record per AudioDeviceCreateIOProcID, owned through a unique_ptr in its aggregate's procs
// list. Its address is the AudioDeviceIOProcID handed out, so the handle stays usable until
// destroy_proc or destroy_aggregate erases the record.
struct IOProcRecord {
  AudioObjectID device = AUDIO_OBJECT_UNKNOWN;
  AudioDeviceIOProc proc = nullptr;
  void* client = nullptr;
  pa_stream* stream = nullptr;  // present while started
  // Runs io_loop while started. stop_proc joins it before the stream is freed, so the thread never
  // outlives the record it reads.
  std::thread thread;
  bool stopping = false;  // guarded by the mainloop lock
  // Set by the IO thread when the recording failed; read under Hal::mutex.
  std::atomic<bool> failed{false};
};

namespace {

// Output devices are the server's sinks: id = base + sink index.
constexpr AudioObjectID DEVICE_ID_BASE = 0x10000000;
// Marks the remap source of a private aggregate with the pid of its owner.
constexpr std::string_view OWNER_KEY = "core_audio.private_owner=";

// Blocks every asynchronous signal in the calling thread while alive, so that
// threads started meanwhile inherit the mask and such signals go to the
// program's own threads. Signals caused by the thread itself stay deliverable:
// a write into a closed pipe still raises SIGPIPE in the thread that wrote.
class SignalsBlocked {
 public:
  // Fills the mask, then takes back the signals a thread raises on itself. SIG_SETMASK replaces
  // the whole mask, and the caller's previous mask is kept in old_.
  SignalsBlocked() {
    sigset_t mask;
    sigfillset(&mask);
    for (int s : {SIGPIPE, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&mask, s);
    pthread_sigmask(SIG_SETMASK, &mask, &old_);
  }
  // Restores the caller's mask. Only threads created inside the scope keep the blocked set.
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

// A tap made in this process. Only uuid is read afterwards, when an aggregate description names
// the tap in its "taps" list.
struct Tap {
  std::string uuid;
  std::string name;
};

// One aggregate device: uid is the remap source's name, module is the index used to unload it, and
// rate is what the next start of an IO procedure records at.
struct Aggregate {
  std::string uid;
  std::string name;
  // Stays PA_INVALID_INDEX only until create_aggregate stores the index of the loaded module.
  std::uint32_t module = PA_INVALID_INDEX;
  // Overwritten at creation with the master sink's rate when the server reports one.
  Float64 rate = 48000.0;
  std::vector<std::unique_ptr<IOProcRecord>> procs;
};

// The uid goes unquoted into the module argument as source_name, so only letters, digits, '.', '-'
// and '_' pass. An empty name is refused.
bool valid_source_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Text safe inside a quoted property value.
std::string description_text(std::string_view s) {
  // Every other character, quotes included, becomes '_', so the length stays the same. For example
  // "Room's tap" becomes "Room_s tap".
  std::string out;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_' || c == ' ';
    out.push_back(ok ? c : '_');
  }
  return out;
}

// steady_clock time, handed to IO procedures as mHostTime.
std::uint64_t monotonic_ns() {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count());
}

// All state behind the interface. The free functions take mutex around each call, PulseAudio is
// driven under the mainloop lock through Locked, and listeners_ has its own mutex so IO threads
// can reach it.
class Hal {
 public:
  // Made once on first use (function-local static initialisation is thread-safe) and deliberately
  // leaked.
  static Hal& get() {
    static Hal* hal = new Hal;  // never destroyed: IO threads may outlive static destruction
    return *hal;
  }

  std::mutex mutex;  // serialises every call of the interface

  // --- taps -------------------------------------------------------------
  OSStatus create_tap(const CATapDescription& d, AudioObjectID* out) {
    // Only unexcluded, unmuted taps are accepted. No server is contacted, and the id comes from
    // the same counter as aggregates, so a tap and an aggregate never share an id.
    if (!d.excludedProcesses().empty() || d.muteBehavior != CATapMuteBehavior::Unmuted)
      return AUDIO_HARDWARE_UNSUPPORTED_OPERATION_ERROR;
    AudioObjectID id = next_id_++;
    taps_[id] = Tap{d.UUID.string(), d.name};
    *out = id;
    return AUDIO_HARDWARE_NO_ERROR;
  }

  // An aggregate made from this tap keeps working, because the tap is only looked up while the
  // aggregate is being created.
  OSStatus destroy_tap(AudioObjectID id) {
    return taps_.erase(id) != 0 ? AUDIO_HARDWARE_NO_ERROR : AUDIO_HARDWARE_BAD_OBJECT_ERROR;
  }

  // --- properties -------------------------------------------------------
  OSStatus get(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32* size, void* out) {
    // Every property needs the global scope and the main element. Sizes must match exactly, and
    // *size is left as given.
    if (a.mScope != AUDIO_OBJECT_PROPERTY_SCOPE_GLOBAL || a.mElement != AUDIO_OBJECT_PROPERTY_ELEMENT_MAIN)
      return AUDIO_HARDWARE_UNKNOWN_PROPERTY_ERROR;
    switch (a.mSelector) {
      case AUDIO_HARDWARE_PROPERTY_DEFAULT_OUTPUT_DEVICE: {
        // Only the system object has this property. Finding the default output needs the server,
        // so without one this returns AUDIO_HARDWARE_NOT_RUNNING_ERROR.
        if (object != AUDIO_OBJECT_SYSTEM_OBJECT) return AUDIO_HARDWARE_UNKNOWN_PROPERTY_ERROR;
        if (*size != sizeof(AudioObjectID)) return AUDIO_HARDWARE_BAD_PROPERTY_SIZE_ERROR;
        AudioObjectID device = AUDIO_OBJECT_UNKNOWN;
        if (OSStatus st = default_output(&device); st != AUDIO_HARDWARE_NO_ERROR) return st;
        *static_cast<AudioObjectID*>(out) = device;
        return AUDIO_HARDWARE_NO_ERROR;
      }
      case AUDIO_DEVICE_PROPERTY_DEVICE_UID: {
        if (*size != sizeof(std::string)) return AUDIO_HARDWARE_BAD_PROPERTY_SIZE_ERROR;
        std::string uid;
        // Aggregates are looked up first. Ids from DEVICE_ID_BASE up are sinks: 0x10000002 asks
        // the server for the name of sink index 2. Anything else is a bad object.
        if (auto it = aggregates_.find(object); it != aggregates_.end()) {
          uid = it->second.uid;
        } else if (object >= DEVICE_ID_BASE) {
          if (OSStatus st = sink_name(object - DEVICE_ID_BASE, &uid); st != AUDIO_HARDWARE_NO_ERROR) return st;
        } else {
          return AUDIO_HARDWARE_BAD_OBJECT_ERROR;
        }
        *static_cast<std::string*>(out) = std::move(uid);
        return AUDIO_HARDWARE_NO_ERROR;
      }
      case AUDIO_DEVICE_PROPERTY_NOMINAL_SAMPLE_RATE: {
        // Reads the stored rate; the server is not asked.
        auto it = aggregates_.find(object);
        if (it == aggregates_.end()) return AUDIO_HARDWARE_BAD_OBJECT_ERROR;
        if (*size != sizeof(Float64)) return AUDIO_HARDWARE_BAD_PROPERTY_SIZE_ERROR;
        *static_cast<Float64*>(out) = it->second.rate;
        return AUDIO_HARDWARE_NO_ERROR;
      }
      case AUDIO_DEVICE_PROPERTY_DEVICE_IS_ALIVE: {
        auto it = aggregates_.find(object);
        if (it == aggregates_.end()) return AUDIO_HARDWARE_BAD_OBJECT_ERROR;
        if (*size != sizeof(UInt32)) return AUDIO_HARDWARE_BAD_PROPERTY_SIZE_ERROR;
        bool alive = true;
        // Any failed procedure makes the device dead. A device with no procedures reads as alive.
        for (const auto& rec : it->second.procs) alive = alive && !rec->failed;
        *static_cast<UInt32*>(out) = alive ? 1 : 0;
        return AUDIO_HARDWARE_NO_ERROR;
      }
      default:
        return AUDIO_HARDWARE_UNKNOWN_PROPERTY_ERROR;
    }
  }

  OSStatus set(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32 size, const void* data) {
    // The only writable property is an aggregate's nominal sample rate.
    if (a.mScope != AUDIO_OBJECT_PROPERTY_SCOPE_GLOBAL || a.mElement != AUDIO_OBJECT_PROPERTY_ELEMENT_MAIN ||
        a.mSelector != AUDIO_DEVICE_PROPERTY_NOMINAL_SAMPLE_RATE)
      return AUDIO_HARDWARE_UNKNOWN_PROPERTY_ERROR;
    auto it = aggregates_.find(object);
    if (it == aggregates_.end()) return AUDIO_HARDWARE_BAD_OBJECT_ERROR;
    if (size != sizeof(Float64)) return AUDIO_HARDWARE_BAD_PROPERTY_SIZE_ERROR;
    Float64 rate = *static_cast<const Float64*>(data);
    pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, 0, 2};
    // The rate must be a whole number between 1 and 4e6: NaN fails the range test, and 44100.5
    // fails because the cast truncates it to 44100. PulseAudio's own limit is checked next.
    if (!(rate >= 1.0 && rate <= 4.0e6) || rate != Float64(std::uint32_t(rate)))
      return AUDIO_HARDWARE_ILLEGAL_OPERATION_ERROR;
    ss.rate = std::uint32_t(rate);
    if (!pa_sample_spec_valid(&ss)) return AUDIO_HARDWARE_ILLEGAL_OPERATION_ERROR;
    // Streams already recording keep their rate; start reads this value the next time.
    it->second.rate = rate;
    return AUDIO_HARDWARE_NO_ERROR;
  }

  // --- aggregate devices ------------------------------------------------
  OSStatus create_aggregate(const Dictionary& d, AudioObjectID* out) {
    // text and list give null when the key is missing or holds another kind of value. "name" is
    // optional; the rest are required.
    const std::string* uid = text(d, AUDIO_AGGREGATE_DEVICE_UID_KEY);
    const std::string* master = text(d, AUDIO_AGGREGATE_DEVICE_MAIN_SUB_DEVICE_KEY);
    const std::string* name = text(d, AUDIO_AGGREGATE_DEVICE_NAME_KEY);
    const auto* subdevices = list(d, AUDIO_AGGREGATE_DEVICE_SUB_DEVICE_LIST_KEY);
    const auto* taps = list(d, AUDIO_AGGREGATE_DEVICE_TAP_LIST_KEY);
    if (!uid || !master || !subdevices || !taps || taps->empty() || !valid_source_name(*uid))
      return AUDIO_HARDWARE_ILLEGAL_OPERATION_ERROR;
    // A missing or non-bool "private" counts as false.
    bool is_private = flag(d, AUDIO_AGGREGATE_DEVICE_IS_PRIVATE_KEY);
    bool master_listed = false;
    // Every sub-device needs a text uid, and the master must be one of them. Other sub-devices are
    // checked only for that form.
    for (const Dictionary& sub : *subdevices) {
      const std::string* s = text(sub, AUDIO_SUB_DEVICE_UID_KEY);
      if (!s) return AUDIO_HARDWARE_ILLEGAL_OPERATION_ERROR;
      master_listed = master_listed || *s == *master;
    }
    if (!master_listed) return AUDIO_HARDWARE_ILLEGAL_OPERATION_ERROR;
    // Each tap uid must equal the UUID text of a tap still alive in taps_; otherwise
    // AUDIO_HARDWARE_BAD_OBJECT_ERROR.
    for (const Dictionary& tap : *taps) {
      const std::string* s = text(tap, AUDIO_SUB_TAP_UID_KEY);
      if (!s) return AUDIO_HARDWARE_ILLEGAL_OPERATION_ERROR;
      bool known = false;
      for (const auto& [id, t] : taps_) known = known || t.uuid == *s;
      if (!known) return AUDIO_HARDWARE_BAD_OBJECT_ERROR;
    }
    // A second aggregate with the same uid would ask for the same source name, so it is refused.
    for (const auto& [id, a] : aggregates_)
      if (a.uid == *uid) return AUDIO_HARDWARE_ILLEGAL_OPERATION_ERROR;

    // Everything above runs without the server, so a malformed description fails the same way
    // whether or not a server is reachable.
    if (!connect()) return AUDIO_HARDWARE_NOT_RUNNING_ERROR;
    Locked lock(ml_);
    // Stale private remap sources left by dead processes are unloaded before a new one is loaded.
    remove_orphans();
    // Results land in this stack object. The callback runs on the mainloop thread and signals, and
    // run waits for it under the lock.
    struct Q {
      pa_threaded_mainloop* ml;
      std::string monitor;
      std::uint32_t rate;
    } q{ml_, {}, 0};
    if (!run(pa_context_get_sink_info_by_name(ctx_, master->c_str(),
                                              [](pa_context*, const pa_sink_info* i, int eol, void* p) {
                                                auto* r = static_cast<Q*>(p);
                                                // The callback fires once with the sink (eol 0) and
                                                // once more at the end (eol 1), and only the first
                                                // fills q. An unknown master leaves monitor empty.
                                                if (eol == 0 && i && i->monitor_source_name) {
                                                  r->monitor = i->monitor_source_name;
                                                  r->rate = i->sample_spec.rate;
                                                }
                                                pa_threaded_mainloop_signal(r->ml, 0);
                                              },
                                              &q)))
      return AUDIO_HARDWARE_NOT_RUNNING_ERROR;
    const std::string& monitor = q.monitor;
    std::uint32_t sink_rate = q.rate;
    if (monitor.empty()) return AUDIO_HARDWARE_BAD_DEVICE_ERROR;

    // With uid "tap-1", monitor "out.monitor", name "My tap" and pid 4321: source_name=tap-1
    // master=out.monitor channels=2 channel_map=front-left,front-right
    // source_properties="device.description='My tap' core_audio.private_owner=4321" (the closing
    // quote is added below).
    std::string args = "source_name=" + *uid + " master=" + monitor +
                       " channels=2 channel_map=front-left,front-right source_properties=\"device.description='" +
                       description_text(name ? *name : *uid) + "'";
    // OWNER_KEY plus this pid is what remove_orphans later parses out of the module argument.
    if (is_private) args += " " + std::string(OWNER_KEY) + std::to_string(getpid());
    args += "\"";
    std::uint32_t module = load_module("module-remap-source", args);
    // No entry exists in aggregates_ yet, so a failed load leaves nothing to clean up.
    if (module == PA_INVALID_INDEX) return AUDIO_HARDWARE_UNSPECIFIED_ERROR;

    AudioObjectID id = next_id_++;
    Aggregate& agg = aggregates_[id];
    agg.uid = *uid;
    agg.name = name ? *name : "";
    agg.module = module;
    // A sink that reports rate 0 falls back to 48000.
    agg.rate = sink_rate != 0 ? Float64(sink_rate) : 48000.0;
    *out = id;
    return AUDIO_HARDWARE_NO_ERROR;
  }

  OSStatus destroy_aggregate(AudioObjectID id) {
    auto it = aggregates_.find(id);
    if (it == aggregates_.end()) return AUDIO_HARDWARE_BAD_OBJECT_ERROR;
    // Every procedure is stopped, joining its IO thread, before the aggregate and its records are
    // erased. That way no IO thread still reads a record.
    for (auto& rec : it->second.procs) stop_proc(*rec);
    std::uint32_t module = it->second.module;
    aggregates_.erase(it);
    {
      std::lock_guard lock(listeners_mutex_);
      // Under listeners_mutex_, because IO threads read listeners_ without Hal::mutex.
      std::erase_if(listeners_, [&](const Listener& l) { return l.object == id; });
    }
    // The aggregate is already gone from the map here, so a failed unload is reported but cannot
    // be retried through this id.
    if (!ml_) return AUDIO_HARDWARE_NOT_RUNNING_ERROR;
    Locked lock(ml_);
    return unload_module(module) ? AUDIO_HARDWARE_NO_ERROR : AUDIO_HARDWARE_NOT_RUNNING_ERROR;
  }

  // --- listeners ----------------------------------------------------------
  OSStatus add_listener(AudioObjectID object, const AudioObjectPropertyAddress& a,
                        AudioObjectPropertyListenerProc proc, void* client) {
    // Only "is alive" on an existing aggregate can be watched. A repeated registration is stored
    // again, and that listener is then called once per registration.
    if (!proc) return AUDIO_HARDWARE_ILLEGAL_OPERATION_ERROR;
    if (!aggregates_.contains(object)) return AUDIO_HARDWARE_BAD_OBJECT_ERROR;
    if (a.mSelector != AUDIO_DEVICE_PROPERTY_DEVICE_IS_ALIVE || a.mScope != AUDIO_OBJECT_PROPERTY_SCOPE_GLOBAL ||
        a.mElement != AUDIO_OBJECT_PROPERTY_ELEMENT_MAIN)
      return AUDIO_HARDWARE_UNKNOWN_PROPERTY_ERROR;
    std::lock_guard lock(listeners_mutex_);
    listeners_.push_back(Listener{object, a, proc, client});
    return AUDIO_HARDWARE_NO_ERROR;
  }

  // --- IO procedures ----------------------------------------------------
  OSStatus create_proc(AudioObjectID device, AudioDeviceIOProc proc, void* client, AudioDeviceIOProcID* out) {
    // Registers only; nothing records until start.
    auto it = aggregates_.find(device);
    if (it == aggregates_.end()) return AUDIO_HARDWARE_BAD_DEVICE_ERROR;
    if (!proc || !out) return AUDIO_HARDWARE_ILLEGAL_OPERATION_ERROR;
    auto rec = std::make_unique<IOProcRecord>();
    rec->device = device;
    rec->proc = proc;
    rec->client = client;
    *out = rec.get();
    it->second.procs.push_back(std::move(rec));
    return AUDIO_HARDWARE_NO_ERROR;
  }

  OSStatus start(AudioObjectID device, AudioDeviceIOProcID procID) {
    Aggregate* agg = nullptr;
    // procID is compared by address against the device's records before it is dereferenced.
    if (OSStatus st = find_proc(device, procID, &agg); st != AUDIO_HARDWARE_NO_ERROR) return st;
    // A non-null stream means the procedure is already started, so a second start is a no-op.
    if (procID->stream) return AUDIO_HARDWARE_NO_ERROR;  // already running
    if (!connect()) return AUDIO_HARDWARE_NOT_RUNNING_ERROR;
    Locked lock(ml_);
    // The rate is read at start time, which is why set only affects later starts.
    pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, std::uint32_t(agg->rate), 2};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    pa_stream* s = pa_stream_new(ctx_, agg->name.empty() ? agg->uid.c_str() : agg->name.c_str(), &ss, &map);
    if (!s) return AUDIO_HARDWARE_UNSPECIFIED_ERROR;
    // Both callbacks signal the mainloop, which wakes the state wait below and io_loop's waits for
    // data.
    pa_stream_set_state_callback(s, signal_cb, ml_);
    pa_stream_set_read_callback(s, [](pa_stream*, size_t, void* ml) {
      pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ml), 0);
    }, ml_);
    pa_buffer_attr attr;
    attr.maxlength = std::uint32_t(-1);
    attr.tlength = attr.prebuf = attr.minreq = std::uint32_t(-1);
    // About 10 ms per fragment: at 48000 Hz with two float channels (8 bytes per frame), 480
    // frames make 3840 bytes. The other fields are left to the server, and tlength, prebuf and
    // minreq only matter for playback.
    attr.fragsize = std::uint32_t(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &ss));
    // ADJUST_LATENCY makes the server size its latency from fragsize. DONT_MOVE makes the stream
    // fail, rather than move elsewhere, when its source goes away.
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(s, agg->uid.c_str(), &attr, flags) < 0) {
      pa_stream_unref(s);
      return AUDIO_HARDWARE_UNSPECIFIED_ERROR;
    }
    // pa_threaded_mainloop_wait releases the lock while it sleeps. A failed or terminated stream
    // is unreferenced and reported as AUDIO_HARDWARE_BAD_DEVICE_ERROR.
    for (;;) {
      pa_stream_state_t st = pa_stream_get_state(s);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) {
        pa_stream_unref(s);
        return AUDIO_HARDWARE_BAD_DEVICE_ERROR;
      }
      pa_threaded_mainloop_wait(ml_);
    }
    procID->stream = s;
    // Cleared so that a procedure stopped earlier can run again.
    procID->stopping = false;
    // The IO thread inherits the blocked mask; the caller's mask comes back when start returns.
    SignalsBlocked blocked;
    procID->thread = std::thread([this, rec = procID] { io_loop(*rec); });
    return AUDIO_HARDWARE_NO_ERROR;
  }

  OSStatus stop(AudioObjectID device, AudioDeviceIOProcID procID) {
    Aggregate* agg = nullptr;
    if (OSStatus st = find_proc(device, procID, &agg); st != AUDIO_HARDWARE_NO_ERROR) return st;
    // A thread cannot join itself, so a procedure may not stop itself from its own IO thread.
    if (procID->thread.joinable() && procID->thread.get_id() == std::this_thread::get_id())
      return AUDIO_HARDWARE_ILLEGAL_OPERATION_ERROR;
    stop_proc(*procID);
    return AUDIO_HARDWARE_NO_ERROR;
  }

  OSStatus destroy_proc(AudioObjectID device, AudioDeviceIOProcID procID) {
    if (OSStatus st = stop(device, procID); st != AUDIO_HARDWARE_NO_ERROR) return st;
    // at() finds the device, since stop has just checked it through find_proc. The handle is
    // dangling after this line.
    std::erase_if(aggregates_.at(device).procs, [&](const auto& r) { return r.get() == procID; });
    return AUDIO_HARDWARE_NO_ERROR;
  }

 private:
  struct Locked {
    // Holding this lock keeps the mainloop thread from running callbacks while the program touches
    // the context or a stream.
    explicit Locked(pa_threaded_mainloop* m) : ml(m) { pa_threaded_mainloop_lock(ml); }
    ~Locked() { pa_threaded_mainloop_unlock(ml); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    pa_threaded_mainloop* ml;
  };

  // Wakes every waiter on the mainloop, so each waiting loop re-checks its own state.
  static void signal_cb(pa_stream*, void* ml) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ml), 0); }
  // Unloads a module (mainloop locked); whether the server did.
  bool unload_module(std::uint32_t index) {
    struct Q {
      pa_threaded_mainloop* ml;
      bool ok;
    } q{ml_, false};
    bool done = run(pa_context_unload_module(ctx_, index, [](pa_context*, int success, void* p) {
      auto* r = static_cast<Q*>(p);
      r->ok = success != 0;
      pa_threaded_mainloop_signal(r->ml, 0);
    }, &q));
    return done && q.ok;
  }

  // Gives null for a missing key or a value that is not text.
  static const std::string* text(const Dictionary& d, std::string_view key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : std::get_if<std::string>(&it->second.value);
  }
  static const std::vector<Dictionary>* list(const Dictionary& d, std::string_view key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : std::get_if<std::vector<Dictionary>>(&it->second.value);
  }
  static bool flag(const Dictionary& d, std::string_view key) {
    auto it = d.find(key);
    // A missing key, or a value that is not a bool, reads as false.
    const bool* b = it == d.end() ? nullptr : std::get_if<bool>(&it->second.value);
    return b && *b;
  }

  OSStatus find_proc(AudioObjectID device, AudioDeviceIOProcID procID, Aggregate** agg) {
    auto it = aggregates_.find(device);
    // An unknown device gives AUDIO_HARDWARE_BAD_DEVICE_ERROR. A known device without this
    // procedure gives AUDIO_HARDWARE_ILLEGAL_OPERATION_ERROR.
    if (it == aggregates_.end()) return AUDIO_HARDWARE_BAD_DEVICE_ERROR;
    for (const auto& r : it->second.procs) {
      if (r.get() == procID) {
        *agg = &it->second;
        return AUDIO_HARDWARE_NO_ERROR;
      }
    }
    return AUDIO_HARDWARE_ILLEGAL_OPERATION_ERROR;
  }

  // Waits for op to finish (mainloop locked). False when it could not be started
  // or was cancelled because the connection failed.
  bool run(pa_operation* op) {
    // A null op means the request could not be sent.
    if (!op) return false;
    pa_operation_state_t st;
    while ((st = pa_operation_get_state(op)) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(ml_);
    pa_operation_unref(op);
    return st == PA_OPERATION_DONE;
  }

  // The connection, made on first need. A failed first connection leaves nothing behind.
  bool connect() {
    // Once made, the connection is kept; later calls only report whether it is still ready.
    if (ctx_) return pa_context_get_state(ctx_) == PA_CONTEXT_READY;
    pa_threaded_mainloop* ml = pa_threaded_mainloop_new();
    if (!ml) return false;
    pa_context* ctx = pa_context_new(pa_threaded_mainloop_get_api(ml), "core_audio");
    if (!ctx) {
      pa_threaded_mainloop_free(ml);
      return false;
    }
    // Wakes the state loop below on each context state change.
    pa_context_set_state_callback(ctx, [](pa_context*, void* m) {
      pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(m), 0);
    }, ml);
    int started;
    {
      // The mainloop thread inherits the blocked mask.
      SignalsBlocked blocked;
      started = pa_threaded_mainloop_start(ml);
    }
    bool ready = false;
    if (started >= 0) {
      Locked lock(ml);
      // A null server means the default one. NOAUTOSPAWN keeps a missing server from being
      // started.
      if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        for (;;) {
          pa_context_state_t st = pa_context_get_state(ctx);
          if (st == PA_CONTEXT_READY) {
            ready = true;
            break;
          }
          if (!PA_CONTEXT_IS_GOOD(st)) break;
          pa_threaded_mainloop_wait(ml);
        }
      }
    }
    // The mainloop thread is stopped before the context and loop are freed. Nothing is stored, so
    // the next call tries again from scratch.
    if (!ready) {
      if (started >= 0) pa_threaded_mainloop_stop(ml);
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
      pa_threaded_mainloop_free(ml);
      return false;
    }
    ml_ = ml;
    ctx_ = ctx;
    return true;
  }

  OSStatus default_output(AudioObjectID* device) {
    if (!connect()) return AUDIO_HARDWARE_NOT_RUNNING_ERROR;
    Locked lock(ml_);
    struct Q {
      pa_threaded_mainloop* ml;
      std::string name;
      std::uint32_t index = PA_INVALID_INDEX;
    } q{ml_, {}, PA_INVALID_INDEX};
    // Two round trips: the server info gives the default sink's name, and the sink lookup by name
    // gives its index.
    if (!run(pa_context_get_server_info(ctx_, [](pa_context*, const pa_server_info* i, void* p) {
          auto* r = static_cast<Q*>(p);
          if (i && i->default_sink_name) r->name = i->default_sink_name;
          pa_threaded_mainloop_signal(r->ml, 0);
        }, &q)))
      return AUDIO_HARDWARE_NOT_RUNNING_ERROR;
    // With no default sink, the index stays invalid and the device reads as AUDIO_OBJECT_UNKNOWN.
    if (!q.name.empty()) {
      if (!run(pa_context_get_sink_info_by_name(ctx_, q.name.c_str(),
                                                [](pa_context*, const pa_sink_info* i, int eol, void* p) {
                                                  auto* r = static_cast<Q*>(p);
                                                  if (eol == 0 && i) r->index = i->index;
                                                  pa_threaded_mainloop_signal(r->ml, 0);
                                                },
                                                &q)))
        return AUDIO_HARDWARE_NOT_RUNNING_ERROR;
    }
    // Like the real layer, no default device reads as the unknown object.
    *device = q.index == PA_INVALID_INDEX ? AUDIO_OBJECT_UNKNOWN : DEVICE_ID_BASE + q.index;
    return AUDIO_HARDWARE_NO_ERROR;
  }

  OSStatus sink_name(std::uint32_t index, std::string* out) {
    if (!connect()) return AUDIO_HARDWARE_NOT_RUNNING_ERROR;
    Locked lock(ml_);
    struct Q {
      pa_threaded_mainloop* ml;
      std::string name;
    } q{ml_, {}};
    if (!run(pa_context_get_sink_info_by_index(ctx_, index,
                                               [](pa_context*, const pa_sink_info* i, int eol, void* p) {
                                                 auto* r = static_cast<Q*>(p);
                                                 if (eol == 0 && i && i->name) r->name = i->name;
                                                 pa_threaded_mainloop_signal(r->ml, 0);
                                               },
                                               &q)))
      return AUDIO_HARDWARE_NOT_RUNNING_ERROR;
    // An index with no sink never fills name, so it ends up as a bad object.
    if (q.name.empty()) return AUDIO_HARDWARE_BAD_OBJECT_ERROR;
    *out = std::move(q.name);
    return AUDIO_HARDWARE_NO_ERROR;
  }

  // Loads a module (mainloop locked); its index or PA_INVALID_INDEX.
  std::uint32_t load_module(const char* name, const std::string& args) {
    struct Q {
      pa_threaded_mainloop* ml;
      std::uint32_t index;
    } q{ml_, PA_INVALID_INDEX};
    // run's result is not needed: an index stays PA_INVALID_INDEX unless the callback stored one.
    run(pa_context_load_module(ctx_, name, args.c_str(), [](pa_context*, std::uint32_t idx, void* p) {
      auto* r = static_cast<Q*>(p);
      r->index = idx;
      pa_threaded_mainloop_signal(r->ml, 0);
    }, &q));
    return q.index;
  }

  // Unloads the remap sources of private aggregates whose owning process is
  // gone (it was killed before it could destroy them). Mainloop locked.
  void remove_orphans() {
    struct Q {
      pa_threaded_mainloop* ml;
      std::vector<std::uint32_t> orphans;
    } q{ml_, {}};
    run(pa_context_get_module_info_list(ctx_, [](pa_context*, const pa_module_info* i, int eol, void* p) {
      auto* r = static_cast<Q*>(p);
      // Only remap sources whose argument carries OWNER_KEY are candidates. Sources of non-private
      // aggregates are never touched.
      if (eol == 0 && i && i->name && i->argument && std::string_view(i->name) == "module-remap-source") {
        std::string_view arg = i->argument;
        auto at = arg.find(OWNER_KEY);
        if (at != std::string_view::npos) {
          arg.remove_prefix(at + OWNER_KEY.size());
          pid_t pid = 0;
          // Parsing stops at the first non-digit: "4321\"" gives 4321.
          auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), pid);
          // kill with signal 0 only probes. ESRCH means no such process, while EPERM means it
          // exists under another user and is kept. This process's own sources are skipped.
          if (ec == std::errc{} && pid > 0 && pid != getpid() && kill(pid, 0) == -1 && errno == ESRCH)
            r->orphans.push_back(i->index);
        }
      }
      // The list callback runs once per module; it signals only on the final call.
      if (eol != 0) pa_threaded_mainloop_signal(r->ml, 0);
    }, &q));
    // Unloaded after the listing finishes, not from inside its callback. Failures are ignored.
    for (std::uint32_t m : q.orphans) unload_module(m);
  }

  // Ends the IO thread of rec and its stream; returns once the procedure is
  // not running. Safe on a stopped procedure.
  void stop_proc(IOProcRecord& rec) {
    // Stopped or never-started procedures have no stream.
    if (!rec.stream) return;
    {
      Locked lock(ml_);
      // Set under the mainloop lock and followed by a signal, so a wait inside io_loop returns and
      // the loop condition sees the flag.
      rec.stopping = true;
      pa_threaded_mainloop_signal(ml_, 0);
    }
    // Joined without the mainloop lock, because io_loop must take that lock to leave.
    if (rec.thread.joinable()) rec.thread.join();
    Locked lock(ml_);
    pa_stream_disconnect(rec.stream);
    pa_stream_unref(rec.stream);
    rec.stream = nullptr;
  }

  // Marks the procedure's device dead and calls its "is alive" listeners, on
  // the IO thread that saw the recording fail. Takes no lock that a caller
  // of the interface may hold while it waits for this thread (Hal::mutex,
  // the mainloop lock): AudioDeviceStop joins IO threads under Hal::mutex.
  void recording_failed(IOProcRecord& rec) {
    // Read by the "is alive" property under Hal::mutex.
    rec.failed = true;
    std::vector<Listener> told;
    {
      std::lock_guard lock(listeners_mutex_);
      // Copied under the lock and called outside it, so a listener never runs while
      // listeners_mutex_ is held.
      for (const Listener& l : listeners_)
        if (l.object == rec.device) told.push_back(l);
    }
    // Each listener gets the one address it registered.
    for (const Listener& l : told) l.proc(l.object, 1, &l.address, l.client);
  }

  // The IO thread: hands each fragment the server records to the procedure,
  // outside the mainloop lock, until stopped or the stream fails; a stream
  // that fails (the server or the recorded device went away) tells the
  // device's listeners.
  void io_loop(IOProcRecord& rec) {
    std::vector<float> buf;
    Float64 sample_time = 0;
    // The lock is held throughout, except while the procedure runs and while waiting for data.
    pa_threaded_mainloop_lock(ml_);
    while (!rec.stopping && pa_stream_get_state(rec.stream) == PA_STREAM_READY) {
      size_t readable = pa_stream_readable_size(rec.stream);
      // size_t(-1) is PulseAudio's error value.
      if (readable == size_t(-1)) break;
      if (readable == 0) {
        pa_threaded_mainloop_wait(ml_);
        continue;
      }
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(rec.stream, &data, &n) < 0) break;
      // Nothing peeked yet; wait for the read callback.
      if (n == 0) {
        pa_threaded_mainloop_wait(ml_);
        continue;
      }
      // A hole has a size but no data. Dropping it skips it, and the procedure is not called for
      // it.
      if (!data) {  // a hole in the recording
        pa_stream_drop(rec.stream);
        continue;
      }
      // Rounded up to whole floats: n = 3841 bytes gives 961 floats, so memcpy stays inside buf.
      buf.resize((n + sizeof(float) - 1) / sizeof(float));
      std::memcpy(buf.data(), data, n);
      pa_stream_drop(rec.stream);
      // Unlocked before calling out, so the procedure can take as long as it likes without holding
      // up the mainloop.
      pa_threaded_mainloop_unlock(ml_);

      // One buffer, two channels, exactly n bytes.
      AudioBufferList in{1, {{2, UInt32(n), buf.data()}}};
      AudioBufferList out{0, {{0, 0, nullptr}}};
      // The same stamp serves as now, input time and output time.
      AudioTimeStamp now{sample_time, monotonic_ns()};
      rec.proc(rec.device, &now, &in, &now, &out, &now, rec.client);
      // Frames are bytes over 8: 3840 bytes advance mSampleTime by 480.
      sample_time += Float64(n / (2 * sizeof(float)));

      pa_threaded_mainloop_lock(ml_);
    }
    // Leaving the loop without stopping means the stream left READY or a read failed.
    const bool failed = !rec.stopping;
    pa_threaded_mainloop_unlock(ml_);
    // Listeners are told after every call of the procedure has ended and with no lock held.
    if (failed) recording_failed(rec);
  }

  struct Listener {
    // A copy of one registration, kept until its aggregate is destroyed.
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    AudioObjectPropertyListenerProc proc;
    void* client;
  };
  // Apart from Hal::mutex, so that an IO thread can read it (see recording_failed).
  std::mutex listeners_mutex_;
  std::vector<Listener> listeners_;

  // Set by the first successful connect and never reset.
  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  // Starts above AUDIO_OBJECT_UNKNOWN (0) and the system object (1), and far below DEVICE_ID_BASE
  // where sink ids begin.
  AudioObjectID next_id_ = 0x100;
  std::map<AudioObjectID, Tap> taps_;
  // std::map nodes do not move, so the Aggregate pointer from find_proc stays valid while other
  // devices are added.
  std::map<AudioObjectID, Aggregate> aggregates_;
};

}  // namespace

Uuid Uuid::make() {
  Uuid u;
  std::size_t got = 0;
  // getrandom may return fewer bytes or fail (for example on EINTR); the loop asks again until all
  // 16 bytes are filled.
  while (got < sizeof u.bytes_) {
    ssize_t n = getrandom(u.bytes_ + got, sizeof u.bytes_ - got, 0);
    if (n > 0) got += std::size_t(n);
  }
  // Version 4 in the high nibble of byte 6: 0x3C becomes 0x4C.
  u.bytes_[6] = std::uint8_t((u.bytes_[6] & 0x0F) | 0x40);
  // Variant bits 10 in byte 8: 0xFF becomes 0xBF.
  u.bytes_[8] = std::uint8_t((u.bytes_[8] & 0x3F) | 0x80);
  return u;
}

std::string Uuid::string() const {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[bytes_[i] >> 4]);
    s.push_back(hex[bytes_[i] & 0xF]);
  }
  return s;
}

// The only way to make a description, since the constructor is private. create_tap refuses any
// that excludes processes.
CATapDescription CATapDescription::stereoGlobalTapButExcludeProcesses(std::vector<AudioObjectID> excluded) {
  CATapDescription d;
  d.excluded_ = std::move(excluded);
  return d;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32,
                                    const void*, UInt32* ioDataSize, void* outData) {
  // Qualifiers are ignored. Null pointers are refused before the lock is taken.
  if (!address || !ioDataSize || !outData) return AUDIO_HARDWARE_ILLEGAL_OPERATION_ERROR;
  Hal& hal = Hal::get();
  // Hal::mutex is held for the whole call, server round trips included.
  std::lock_guard lock(hal.mutex);
  return hal.get(object, *address, ioDataSize, outData);
}

OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32,
                                    const void*, UInt32 dataSize, const void* data) {
  if (!address || !data) return AUDIO_HARDWARE_ILLEGAL_OPERATION_ERROR;
  Hal& hal = Hal::get();
  std::lock_guard lock(hal.mutex);
  return hal.set(object, *address, dataSize, data);
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc listener, void* clientData) {
  if (!address) return AUDIO_HARDWARE_ILLEGAL_OPERATION_ERROR;
  Hal& hal = Hal::get();
  std::lock_guard lock(hal.mutex);
  return hal.add_listener(object, *address, listener, clientData);
}

OSStatus AudioHardwareCreateProcessTap(const CATapDescription* description, AudioObjectID* outTapID) {
  if (!description || !outTapID) return AUDIO_HARDWARE_ILLEGAL_OPERATION_ERROR;
  Hal& hal = Hal::get();
  std::lock_guard lock(hal.mutex);
  return hal.create_tap(*description, outTapID);
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tap) {
  Hal& hal = Hal::get();
  std::lock_guard lock(hal.mutex);
  // An unknown tap id gives AUDIO_HARDWARE_BAD_OBJECT_ERROR.
  return hal.destroy_tap(tap);
}

OSStatus AudioHardwareCreateAggregateDevice(const Dictionary& description, AudioObjectID* outDeviceID) {
  if (!outDeviceID) return AUDIO_HARDWARE_ILLEGAL_OPERATION_ERROR;
  Hal& hal = Hal::get();
  std::lock_guard lock(hal.mutex);
  // Validation, orphan removal and the module load all run under Hal::mutex.
  return hal.create_aggregate(description, outDeviceID);
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID device) {
  Hal& hal = Hal::get();
  std::lock_guard lock(hal.mutex);
  // Joins the IO threads of all the device's procedures while holding Hal::mutex.
  return hal.destroy_aggregate(device);
}

OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                   AudioDeviceIOProcID* outProcID) {
  Hal& hal = Hal::get();
  std::lock_guard lock(hal.mutex);
  // The returned handle stays valid until it is destroyed or its device is.
  return hal.create_proc(device, proc, clientData, outProcID);
}

OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
  Hal& hal = Hal::get();
  std::lock_guard lock(hal.mutex);
  // Holds Hal::mutex until the stream is ready or has failed.
  return hal.start(device, procID);
}

OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
  Hal& hal = Hal::get();
  std::lock_guard lock(hal.mutex);
  // Holds Hal::mutex while joining the IO thread.
  return hal.stop(device, procID);
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
  Hal& hal = Hal::get();
  std::lock_guard lock(hal.mutex);
  // Stops the procedure first; after success the handle must not be used again.
  return hal.destroy_proc(device, procID);
}

}  // namespace zarvo_platform::core_audio
