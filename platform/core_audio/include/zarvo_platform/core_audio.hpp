#pragma once
// A thin stand-in for the CoreAudio hardware layer that the system-audio
// helper uses: the default output device and its UID, process taps, private
// aggregate devices, the nominal sample rate, and IO procedures called on
// their own IO thread with float32 interleaved buffer lists.
//
// Backed by PulseAudio. Output devices are the server's sinks (the UID is the
// sink name). A tap is a description kept in this process. An aggregate
// device is a remap source on its master sink's monitor, named by the
// aggregate's UID; its IO procedures record that source, so a tap hears what
// the default sink plays. No reachable sound server: reading the default
// output device fails. The server is never spawned on demand.
//
// All functions are thread-safe and block their caller while the server
// answers. The stand-in's own threads (the server connection, IO threads) block
// every asynchronous signal, so SIGINT and SIGTERM reach the program's threads.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zarvo_platform::core_audio {

using UInt32 = std::uint32_t;
using Float64 = double;
using OSStatus = std::int32_t;
using AudioObjectID = UInt32;

constexpr UInt32 four_cc(const char (&c)[5]) {
  return (UInt32(std::uint8_t(c[0])) << 24) | (UInt32(std::uint8_t(c[1])) << 16) |
         (UInt32(std::uint8_t(c[2])) << 8) | UInt32(std::uint8_t(c[3]));
}

// Result codes.
constexpr OSStatus AUDIO_HARDWARE_NO_ERROR = 0;
constexpr OSStatus AUDIO_HARDWARE_NOT_RUNNING_ERROR = OSStatus(four_cc("stop"));
constexpr OSStatus AUDIO_HARDWARE_UNSPECIFIED_ERROR = OSStatus(four_cc("what"));
constexpr OSStatus AUDIO_HARDWARE_UNKNOWN_PROPERTY_ERROR = OSStatus(four_cc("who?"));
constexpr OSStatus AUDIO_HARDWARE_BAD_PROPERTY_SIZE_ERROR = OSStatus(four_cc("!siz"));
constexpr OSStatus AUDIO_HARDWARE_ILLEGAL_OPERATION_ERROR = OSStatus(four_cc("nope"));
constexpr OSStatus AUDIO_HARDWARE_BAD_OBJECT_ERROR = OSStatus(four_cc("!obj"));
constexpr OSStatus AUDIO_HARDWARE_BAD_DEVICE_ERROR = OSStatus(four_cc("!dev"));
constexpr OSStatus AUDIO_HARDWARE_UNSUPPORTED_OPERATION_ERROR = OSStatus(four_cc("unop"));

constexpr AudioObjectID AUDIO_OBJECT_UNKNOWN = 0;
constexpr AudioObjectID AUDIO_OBJECT_SYSTEM_OBJECT = 1;

// Property addresses.
struct AudioObjectPropertyAddress {
  UInt32 mSelector;
  UInt32 mScope;
  UInt32 mElement;
};
constexpr UInt32 AUDIO_OBJECT_PROPERTY_SCOPE_GLOBAL = four_cc("glob");
constexpr UInt32 AUDIO_OBJECT_PROPERTY_ELEMENT_MAIN = 0;
// System object: the default output device (an AudioObjectID).
constexpr UInt32 AUDIO_HARDWARE_PROPERTY_DEFAULT_OUTPUT_DEVICE = four_cc("dOut");
// Device: its UID (a text, written into a std::string).
constexpr UInt32 AUDIO_DEVICE_PROPERTY_DEVICE_UID = four_cc("uid ");
// Aggregate device: its nominal sample rate (a Float64).
constexpr UInt32 AUDIO_DEVICE_PROPERTY_NOMINAL_SAMPLE_RATE = four_cc("nsrt");
// Aggregate device: 1 while it works, 0 once the recording of one of its IO
// procedures has failed (a UInt32). It never comes back to life.
constexpr UInt32 AUDIO_DEVICE_PROPERTY_DEVICE_IS_ALIVE = four_cc("livn");

// Reads a property. *ioDataSize is the size of *outData on entry and the size
// written on return: 4 for an object id, sizeof(std::string) for a text,
// 8 for a Float64. Qualifiers are not used by any property here.
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierSize, const void* qualifier, UInt32* ioDataSize,
                                    void* outData);
// Writes a property (only the aggregate device's nominal sample rate is writable;
// a new rate applies from the next start of an IO procedure).
OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierSize, const void* qualifier, UInt32 dataSize,
                                    const void* data);

// Called when a property of an object changed, with the addresses that did.
using AudioObjectPropertyListenerProc = OSStatus (*)(AudioObjectID inObjectID, UInt32 inNumberAddresses,
                                                     const AudioObjectPropertyAddress* inAddresses,
                                                     void* inClientData);
// Registers a listener; it lives as long as the object. The only property
// that changes by itself here is an aggregate device's "is alive": when the
// recording of one of its IO procedures fails (the sound server went away,
// or the recorded device did), its listeners are called once, on that
// procedure's IO thread after its last call. A listener must not call this
// interface (AudioDeviceStop may hold its lock while it waits for that very
// thread): it acts alone or hands the news over to another thread.
OSStatus AudioObjectAddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc listener, void* clientData);

// A random (version 4) UUID.
class Uuid {
 public:
  static Uuid make();
  // Upper-case hexadecimal with hyphens: "1B4E28BA-2FA1-11D2-883F-0016D3CCA427".
  std::string string() const;

 private:
  std::uint8_t bytes_[16]{};
};

enum class CATapMuteBehavior : int { Unmuted = 0, Muted = 1, MutedWhenTapped = 2 };

// What a process tap captures. Only the stereo global tap exists here: every
// process's output mixed to two channels, minus the excluded processes (which
// must be none, since the server mixes before the tap hears it).
class CATapDescription {
 public:
  static CATapDescription stereoGlobalTapButExcludeProcesses(std::vector<AudioObjectID> excluded);

  std::string name;
  Uuid UUID = Uuid::make();
  bool isPrivate = false;
  CATapMuteBehavior muteBehavior = CATapMuteBehavior::Unmuted;

  const std::vector<AudioObjectID>& excludedProcesses() const { return excluded_; }
  UInt32 channels() const { return 2; }

 private:
  CATapDescription() = default;
  std::vector<AudioObjectID> excluded_;
};

// Creates a tap. Needs no sound server. Fails with
// AUDIO_HARDWARE_UNSUPPORTED_OPERATION_ERROR for excluded processes or a muting tap.
OSStatus AudioHardwareCreateProcessTap(const CATapDescription* description, AudioObjectID* outTapID);
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tap);

// A dictionary with text keys, as the aggregate device description.
struct DictValue;
using Dictionary = std::map<std::string, DictValue, std::less<>>;
struct DictValue {
  std::variant<bool, std::string, std::vector<Dictionary>> value;
  DictValue(bool b) : value(b) {}                               // NOLINT(google-explicit-constructor)
  DictValue(std::string s) : value(std::move(s)) {}             // NOLINT(google-explicit-constructor)
  DictValue(const char* s) : value(std::string(s)) {}           // NOLINT(google-explicit-constructor)
  DictValue(std::vector<Dictionary> l) : value(std::move(l)) {}  // NOLINT(google-explicit-constructor)
};

// Aggregate device keys.
inline constexpr std::string_view AUDIO_AGGREGATE_DEVICE_NAME_KEY = "name";
inline constexpr std::string_view AUDIO_AGGREGATE_DEVICE_UID_KEY = "uid";
inline constexpr std::string_view AUDIO_AGGREGATE_DEVICE_MAIN_SUB_DEVICE_KEY = "master";
inline constexpr std::string_view AUDIO_AGGREGATE_DEVICE_IS_PRIVATE_KEY = "private";
inline constexpr std::string_view AUDIO_AGGREGATE_DEVICE_IS_STACKED_KEY = "stacked";
inline constexpr std::string_view AUDIO_AGGREGATE_DEVICE_TAP_AUTO_START_KEY = "tapautostart";
inline constexpr std::string_view AUDIO_AGGREGATE_DEVICE_SUB_DEVICE_LIST_KEY = "subdevices";
inline constexpr std::string_view AUDIO_AGGREGATE_DEVICE_TAP_LIST_KEY = "taps";
inline constexpr std::string_view AUDIO_SUB_DEVICE_UID_KEY = "uid";
inline constexpr std::string_view AUDIO_SUB_TAP_UID_KEY = "uid";
inline constexpr std::string_view AUDIO_SUB_TAP_DRIFT_COMPENSATION_KEY = "drift";

// Creates an aggregate device from its description: "uid" (a name the sound
// server accepts: letters, digits, '.', '-', '_'), "name", "master" (the UID of
// an output device, which must also be a sub-device), "subdevices", and "taps"
// (each "uid" the UUID text of a tap made in this process). A private device
// whose process ended without destroying it is removed by the next creation.
OSStatus AudioHardwareCreateAggregateDevice(const Dictionary& description, AudioObjectID* outDeviceID);
// Stops and destroys the device's IO procedures, then the device.
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID device);

// IO procedures.
struct AudioTimeStamp {
  Float64 mSampleTime = 0;      // frames since the procedure started
  std::uint64_t mHostTime = 0;  // CLOCK_MONOTONIC in nanoseconds
};
struct AudioBuffer {
  UInt32 mNumberChannels;
  UInt32 mDataByteSize;
  void* mData;
};
struct AudioBufferList {
  UInt32 mNumberBuffers;
  AudioBuffer mBuffers[1];
};
using AudioDeviceIOProc = OSStatus (*)(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                                       const AudioBufferList* inInputData,
                                       const AudioTimeStamp* inInputTime,
                                       AudioBufferList* outOutputData,
                                       const AudioTimeStamp* inOutputTime, void* inClientData);
struct IOProcRecord;
using AudioDeviceIOProcID = IOProcRecord*;

// Registers proc on an aggregate device.
OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                   AudioDeviceIOProcID* outProcID);
// Starts recording: proc is called on its own IO thread with one buffer of
// float32 interleaved samples (two channels, the nominal rate) per cycle,
// and an output list of no buffers. When the recording fails, the calls end
// and the device's "is alive" listeners are told.
OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID);
// Stops recording; returns once proc is not running and will not be called again.
OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID);

}  // namespace zarvo_platform::core_audio
