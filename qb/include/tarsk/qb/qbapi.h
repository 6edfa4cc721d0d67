// Object files: the copy of a file kept in a quarantine or backup store.
//
// An object file holds the backup stream of its source (platform/filestream)
// without the security stream: for each stream its 20-byte header and name
// as they are, then its content with every byte scrambled. The security
// stream is kept apart, in the object's attributes row ("rights").
//
// The scramble is an XOR with a fixed 8-byte key, so that a stored copy of a
// malicious file cannot be run or picked up by accident. It is obfuscation,
// not protection: anybody who can read an object file can undo it. What
// keeps object files private is their mode (0600 in a 0700 store folder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/filestream.h"

namespace Tarsk::QB {

// The scramble key, taken as a little-endian 64-bit number. Every program
// that writes or reads object files uses this value.
inline constexpr std::uint64_t kScrambleKey = 0x5A3C96E1D2B4870FULL;

// Scrambles or unscrambles [first, last) in place. Byte i of the range is
// XORed with key byte (i mod 8), so a buffer must start at a content offset
// that is a multiple of 8.
void ScrambleBuffer(unsigned char* first, unsigned char* last);

// Makes an object file on `objectFd` (open for writing, empty) from the
// source file `sourceFd` (open for reading). `rights` receives the source's
// security stream (header and content), empty when it has none. Raises
// Tarsk::Win32Error on failure; the object file is then incomplete.
bool StoreFile(int sourceFd, int objectFd, std::vector<char>& rights, std::int32_t attributes);

// Makes an object file holding `size` bytes of plain content as its data
// stream: what a program that gets an object's content as bytes writes.
void StoreBuffer(int objectFd, const void* data, std::uint64_t size);

// What the stream headers of an object file say, read without its content.
struct ObjectFileInfo {
  std::uint32_t dataStreams = 0;      // number of data streams (a whole object file has one)
  std::uint64_t dataSize = 0;         // content size of the (last) data stream
  bool securityStream = false;        // object files made by the store never carry one
  std::vector<std::string> attributes;  // names of the alternate data streams, UTF-8
};

// Walks the stream headers of an object file by offset (the file position
// is not used). True when they describe the whole file, every name being
// text; false for a file cut short, with trailing bytes or with a name that
// is no text. Raises Tarsk::Win32Error only when the file cannot be read.
bool ReadObjectFileInfo(int objectFd, ObjectFileInfo& out);

// Writes the file an object file stands for onto `destinationFd` (open for
// writing, empty): its streams with the content unscrambled (kept as stored
// when `keepScrambled`), then the saved `rights`. With empty rights and the
// read-only bit (0x1) in `attributes`, write permissions are removed.
// Raises Tarsk::Win32Error on failure.
void RestoreFile(int objectFd, int destinationFd, const std::vector<char>& rights, std::int32_t attributes,
                 bool keepScrambled, platform::filestream::WriterOptions options);

}  // namespace Tarsk::QB
