// The devices of the signed-in account.
#include "cloud/api.h"
#include "cloud/commands.h"

namespace parlaneo::desktop {

// Asks the server for the account's devices and answers with the text of write_device_list, passed
// through raw so that it is not encoded again.
awaitable<CommandResult> list_devices(AppStatePtr st) {
  auto devices = co_await api_request_device_list(std::move(st), Method::get,
                                                  std::string("/api/v1/devices"), std::nullopt);
  if (!devices) co_return std::unexpected(std::move(devices.error().message));
  co_return JsonText::raw(write_device_list(*devices));
}

}  // namespace parlaneo::desktop
