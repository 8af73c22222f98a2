// Errors of the Noise layer and their texts.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace parlaneo::noise {

enum class ErrorKind : std::uint8_t {
  Pattern,         // the protocol name or pattern is not supported
  Initialization,  // a key or parameter given at creation is unusable
  Prerequisite,    // something the pattern needs was not supplied
  State,           // the operation does not fit the current state
  Input,           // a message or payload of the wrong size
  DiffieHellman,   // X25519 failed (for instance a low-order peer key)
  Decrypt,         // authentication tag did not verify
  Rng,             // the system random source failed
};

struct Error {
  ErrorKind kind;
  std::string problem;  // the name of the problem for Pattern, Initialization, Prerequisite, State

  // "state error: Exhausted", "decrypt error", ...
  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;
};

template <typename T>
using Result = std::expected<T, Error>;

inline Error state_error(std::string problem) { return {ErrorKind::State, std::move(problem)}; }
inline Error input_error() { return {ErrorKind::Input, {}}; }
inline Error decrypt_error() { return {ErrorKind::Decrypt, {}}; }

}  // namespace parlaneo::noise
