/*
 * Builds a static key from raw private bytes; the exchange-ready key is made once and held through
 * a shared pointer.
 */
#include "parlaneo/noise/static_key.h"

#include "primitives.h"

namespace parlaneo::noise {

Result<StaticKey> StaticKey::from_private(ByteView private_key) {
  auto made = detail::DhKey::from_private(private_key);
  if (!made) return std::unexpected(made.error());
  StaticKey key;
  key.public_ = made->public_key();
  key.key_ = std::make_shared<const detail::DhKey>(std::move(*made));
  return key;
}

}  // namespace parlaneo::noise
