#pragma once
// The IO procedure of the system-audio helper and the conversion it runs:
// float32 interleaved input to the PCM stream on standard output
// (signed 16-bit little-endian, two interleaved channels, no header).
#include <cstdint>

#include "zarvo_platform/core_audio.hpp"

namespace zarvo_sck_audio {

namespace core_audio = zarvo_platform::core_audio;

// One sample to 16 bits: 1.0 and above, and NaN, give 32767; below -1.0
// counts as -1.0; otherwise x × 32767 in single precision, rounded to the
// nearest integer with halves away from zero. Never -32768.
std::int16_t sat(float x);

// Converts frames of channels interleaved samples to stereo (a mono sample
// goes to both sides, channels past the second are dropped) and writes all
// frames × 4 bytes to standard output in one write, blocking until written.
// A write that fails ends the program: by SIGPIPE when the reader is gone,
// otherwise with "catap: write {errno}" and status 1.
void writeS16(std::uint32_t frames, std::uint32_t channels, const float* samples);

// The IO procedure: writes the whole frames of the first input buffer, and
// nothing for a list without buffers, a buffer without data or one shorter
// than a frame. Always reports success.
core_audio::OSStatus ioProc(core_audio::AudioObjectID device, const core_audio::AudioTimeStamp* now,
                            const core_audio::AudioBufferList* input, const core_audio::AudioTimeStamp* inputTime,
                            core_audio::AudioBufferList* output, const core_audio::AudioTimeStamp* outputTime,
                            void* clientData);

}  // namespace zarvo_sck_audio
