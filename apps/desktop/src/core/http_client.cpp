// The HTTP client that every server call shares.
#include <exception>

#include "core/setup.h"
#include "parlaneo/net/http.h"

namespace parlaneo::desktop {

std::expected<std::shared_ptr<net::HttpClient>, std::string> create_http_client() {
  try {
    return std::make_shared<net::HttpClient>(Runtime::get().workers().get_executor());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace parlaneo::desktop
