/*
 * Turns an error into one line of text; the first four kinds append their problem string, the
 * others ignore it.
 */
#include "parlaneo/noise/error.h"

namespace parlaneo::noise {

std::string Error::text() const {
  switch (kind) {
    case ErrorKind::Pattern:
      return "pattern error: " + problem;
    case ErrorKind::Initialization:
      return "initialization error: " + problem;
    case ErrorKind::Prerequisite:
      return "prerequisite error: " + problem;
    case ErrorKind::State:
      return "state error: " + problem;
    case ErrorKind::Input:
      return "input error";
    case ErrorKind::DiffieHellman:
      return "diffie-hellman error";
    case ErrorKind::Decrypt:
      return "decrypt error";
    case ErrorKind::Rng:
      return "RNG error";
  }
  // Reached when kind holds a value that none of the cases lists.
  return "unknown error";
}

}  // namespace parlaneo::noise
