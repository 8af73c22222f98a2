// The command install_update over the updater's download, check and install.
#include "cloud/update_commands.h"

#include <nlohmann/json.hpp>

#include "core/logging.h"
#include "core/services.h"

namespace parlaneo::desktop {

using nlohmann::json;

namespace {

spdlog::logger& command_log() { return log_target("parlaneo_desktop::commands"); }

}  // namespace

awaitable<CommandResult> install_update_with(AppStatePtr st, UpdaterOptions options) {
  auto slot = co_await st->lock_pending_update();
  if (!*slot) co_return std::unexpected(std::string("当前没有可用更新"));
  UpdateRelease release = std::move(**slot);
  slot->reset();

  // Per chunk nothing is reported.
  std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk =
      [](std::size_t, std::optional<std::uint64_t>) {};
  std::function<void()> on_downloaded = [] { command_log().info("更新下载完成，安装中"); };
  auto task = download_and_install(st->http, release, options, std::move(on_chunk),
                                   std::move(on_downloaded));
  auto installed = co_await std::move(task);
  if (!installed) {
    // Kept for another try.
    *slot = std::move(release);
    co_return std::unexpected(std::move(installed.error()));
  }
  command_log().info("更新安装完成，重启应用");
  auto target = options.target();
  if (!target) co_return std::unexpected(std::move(target.error()));
  // The restart ends this process as closing the window does: the receipts of
  // the last direct receptions are written first.
  flush_direct_receipts();
  auto restarted = options.restart(*target);
  if (!restarted) co_return std::unexpected(std::move(restarted.error()));
  co_return JsonText(json(nullptr));
}

awaitable<CommandResult> install_update(AppStatePtr st) {
  auto install = install_update_with(std::move(st), default_updater_options());
  co_return co_await std::move(install);
}

}  // namespace parlaneo::desktop
