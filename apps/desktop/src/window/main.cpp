// tessaro: the desktop client's program. Prepares the log, builds the
// application context on a thread with a large stack, opens the window on the
// embedded page and runs the client core behind it until the window closes,
// by its close button or by SIGTERM, SIGINT or SIGHUP; either way the program
// writes what it still holds before it ends.
//
//   tessaro [--automation]   (--automation: a WebDriver session may drive the window)
//
// One program runs per data folder: a start that finds the folder taken asks
// the running program to bring its window to the front, and ends.
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/crash_trace.h"
#include "core/logging.h"
#include "core/services.h"
#include "core/setup.h"
#include "parlaneo/common/threads.h"
#include "parlaneo/platform/instance.h"
#include "parlaneo/platform/platform.h"
#include "parlaneo/shell/shell.h"
#include "window/assets.h"
#include "window/bridge.h"
#include "window/manifest.h"

namespace desktop = parlaneo::desktop;
namespace shell = parlaneo::shell;

namespace {

// What a first start that later starts cannot reach says, on the terminal and
// in its log: it runs all the same, holding the data folder.
std::string hand_over_warning(std::string_view why) {
  return fmt::format("再次启动时将无法显示此窗口：{}", why);
}

#ifdef NDEBUG
constexpr bool kDevelopmentBuild = false;
#else
constexpr bool kDevelopmentBuild = true;
#endif

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// How long the window may take to close after SIGTERM, SIGINT or SIGHUP before
// the program ends without it. With the bound of the receipts' last write
// (ReceiptTuning::exit_flush) the process is gone within 5 s of the signal.
constexpr auto kCloseGrace = std::chrono::milliseconds(2500);

// The end of the program, from the main thread once the window has closed, or
// from the signals' thread when the window does not close in time: the
// receipts of the last receptions are written, so that their transfers are
// not downloaded again at the next start, then the process ends, by the
// signal that asked for it if one did. Background tasks are never joined. A
// second caller waits here for the first to end the process.
std::atomic<bool> program_ending{false};
[[noreturn]] void end_program(int signal) {
  static std::mutex ending;
  program_ending = true;
  ending.lock();
  desktop::flush_direct_receipts();
  std::fflush(stdout);
  std::fflush(stderr);
  if (signal != 0) shell::end_by_signal(signal);
  ::_exit(0);
}

// Takes the data folder for this process. A later start on a taken folder
// hands over to the running program and ends here: 0 once that program took
// the request, 1 when it did not answer; when that program ends meanwhile,
// this start takes its place. Nothing (and no lock) when the folder cannot
// be named or locked; start-up then goes on and reports what it finds.
std::optional<parlaneo::platform::InstanceLock> claim_data_folder() {
  auto folder = parlaneo::platform::app_data_dir();
  if (!folder) return std::nullopt;
  auto lock =
      parlaneo::platform::InstanceLock::claim(*folder, parlaneo::platform::InstanceTuning{});
  if (!lock) {
    std::fprintf(stderr, "无法锁定数据目录 %s：%s\n", folder->c_str(), lock.error().c_str());
    return std::nullopt;
  }
  if (!lock->first()) {
    const char* startup_id = std::getenv("DESKTOP_STARTUP_ID");
    auto handed = lock->hand_over(startup_id ? startup_id : "");
    if (!handed) {
      std::fprintf(stderr, "Tessaro 已在运行，但没有回应（%s）\n", handed.error().c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
    if (*handed == parlaneo::platform::InstanceLock::HandOver::shown) std::_Exit(0);
  }
  if (!lock->hand_over_error().empty()) {
    std::fprintf(stderr, "%s\n", hand_over_warning(lock->hand_over_error()).c_str());
  }
  return std::move(*lock);
}

struct ContextBuild {
  std::optional<desktop::AppContext> context;
};

void* build_context_thread(void* data) {
  const parlaneo::platform::AlternateSignalStack signal_stack;  // its overflow is traced too
  parlaneo::platform::name_this_thread("app-context");
  auto* build = static_cast<ContextBuild*>(data);
  try {
    build->context = desktop::build_app_context(
        std::make_unique<desktop::EmbeddedAssets>(desktop::web_asset_entries()));
  } catch (const std::bad_alloc&) {
    std::fputs("memory allocation failed while building the application context\n", stderr);
    std::_Exit(134);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  return nullptr;
}

// Runs the context build on its own thread with an 8 MiB stack and waits.
desktop::AppContext build_context() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  ContextBuild build;
  pthread_t thread;
  if (int rc = pthread_create(&thread, &attr, build_context_thread, &build); rc != 0) {
    desktop::stop_startup("unable to create thread with 8MiB stack", std::strerror(rc));
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!build.context) {
    std::fputs("the generated application context failed during creation\n", stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*build.context);
}

shell::WindowSettings window_settings(const desktop::WindowSettings& w) {
  shell::WindowSettings s;
  s.label = w.label;
  s.title = w.title;
  s.width = static_cast<int>(w.width);
  s.height = static_cast<int>(w.height);
  if (w.min_width) s.min_width = static_cast<int>(*w.min_width);
  if (w.min_height) s.min_height = static_cast<int>(*w.min_height);
  if (w.max_width) s.max_width = static_cast<int>(*w.max_width);
  if (w.max_height) s.max_height = static_cast<int>(*w.max_height);
  if (w.x) s.x = static_cast<int>(*w.x);
  if (w.y) s.y = static_cast<int>(*w.y);
  s.center = w.center;
  s.resizable = w.resizable;
  s.maximizable = w.maximizable;
  s.minimizable = w.minimizable;
  s.closable = w.closable;
  s.decorations = w.decorations;
  s.visible = w.visible;
  s.maximized = w.maximized;
  s.fullscreen = w.fullscreen;
  s.focus = w.focus;
  s.drag_drop_enabled = w.drag_drop_enabled;
  s.url = w.url;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;
  }

  // The threads of the process, with the program's settings.
  parlaneo::common::Threads::start_process(parlaneo::common::ThreadTuning{});

  // Before anything touches the data folder: a later start ends here.
  std::optional<parlaneo::platform::InstanceLock> instance = claim_data_folder();

  // Log folder, pruning, today's log file, filter and writer.
  const auto log_dir = desktop::resolve_log_dir();
  desktop::prune_log_dir(log_dir, std::chrono::system_clock::now());
  if (auto logging = desktop::init_logging(log_dir); !logging) {
    desktop::stop_startup("initializing rolling file appender failed", logging.error());
  }
  auto& log = desktop::log_target("parlaneo_desktop::window");
  // Connections and files each take a descriptor: the soft limit goes up to the hard one.
  if (auto raised = parlaneo::platform::raise_open_file_limit(); !raised) {
    log.warn("无法提高打开文件数上限: {}", raised.error().message());
  }
  if (instance && !instance->hand_over_error().empty()) {
    log.warn("{}", hand_over_warning(instance->hand_over_error()));
  }
  // A fatal signal leaves its name and a backtrace in the same log.
  if (auto traced = desktop::install_crash_trace(log_dir); !traced) {
    log.warn("无法记录崩溃: {}", traced.error());
  }

  const desktop::AppContext context = build_context();
  const desktop::AppManifest& manifest = context.manifest;

  shell::ShellOptions options;
  options.scheme = std::string(desktop::kAppScheme);
  options.message_handler = "tessaro";
  options.application_id = manifest.identifier;
  options.window = window_settings(manifest.app.windows.front());
  options.developer_extras = kDevelopmentBuild;
  options.automation = automation;
  options.dialog_accept_label = "确定";
  options.dialog_cancel_label = "取消";
  options.cut_label = "剪切";
  options.copy_label = "复制";
  options.paste_label = "粘贴";
  options.prefer_dark_theme = true;
  // A page loaded again after its web process ended says so once.
  options.reload_url = "index.html?restarted=1";
  options.page_lost_text = fmt::format(
      "页面在一分钟内三次意外退出，已不再重新加载。\n日志位于：{}\n点击“确定”关闭窗口。",
      log_dir.string());
  if (context.default_window_icon) options.icon_png = context.default_window_icon->png;
  options.background_color = std::string(desktop::kPageBackground);
  const desktop::EmbeddedAssets& assets = *context.assets;
  options.serve_asset = [&assets, &log](std::string_view uri) {
    desktop::ServedAsset served = desktop::serve_asset(assets, uri);
    for (const auto& line : served.log) {
      log.log(line.error ? spdlog::level::err : spdlog::level::debug, line.text);
    }
    return shell::AssetResponse{served.status, std::move(served.content_type),
                                std::move(served.body)};
  };
  options.navigation_allowed = [&log](std::string_view uri) {
    const bool allowed = desktop::navigation_allowed(uri, kDevelopmentBuild);
    if (!allowed) log.warn("navigation refused: {}", uri);
    return allowed;
  };

  shell::Shell window(std::move(options));
  desktop::WindowBridge bridge(window, context, kDevelopmentBuild);
  auto host = std::make_shared<desktop::WindowHost>(window, bridge);

  window.on_setup([&](shell::Shell&) -> std::expected<void, std::string> {
    auto st = desktop::setup(host);
    if (!st) desktop::stop_startup(st.error().message, st.error().error);
    bridge.attach(*st, host);
    // Later starts on the same data folder bring this window to the front.
    if (instance) {
      try {
        instance->serve(
            [&window, &log](std::string startup_id) {
              window.post([&window, &log, startup_id = std::move(startup_id)] {
                log.info("又一次启动：显示已有的窗口");
                window.present(startup_id);
              });
            },
            [](std::function<void()> body) {
              parlaneo::common::Threads::process().start_detached("instance", std::move(body));
            });
      } catch (const std::system_error& e) {
        log.warn("{}", hand_over_warning(e.what()));
      }
    }
    return {};
  });
  // SIGTERM, SIGINT and SIGHUP close the window; should its main loop not
  // come back in time, the program ends from here all the same.
  window.on_end_signal([&log](int signal) {
    log.info("收到 SIG{}，关闭窗口", ::sigabbrev_np(signal));
    std::this_thread::sleep_for(kCloseGrace);
    if (!program_ending) log.warn("窗口未在 {} 毫秒内关闭，直接退出", kCloseGrace.count());
    end_program(signal);
  });
  window.on_call([&bridge](shell::Call call, shell::Reply reply) {
    bridge.handle_call(std::move(call), std::move(reply));
  });
  window.on_drag([&bridge](const shell::DragEvent& event) { bridge.deliver_drag(event); });
  window.on_page_committed([&bridge](std::string_view) { bridge.page_changed(); });
  window.on_page_process_ended([&bridge, &log](const shell::PageProcessEnded& ended) {
    bridge.page_changed();
    const char* why = ended.reason == shell::PageProcessEnd::crashed        ? "崩溃"
                      : ended.reason == shell::PageProcessEnd::memory_limit ? "超出内存限制"
                                                                            : "被终止";
    if (ended.reloading) {
      log.error("页面进程已退出（{}），重新加载页面", why);
    } else {
      log.error("页面进程已退出（{}），一分钟内已是第三次，不再重新加载", why);
    }
  });

  if (auto ran = window.run(argc, argv); !ran) {
    desktop::stop_startup("Parlaneo 运行失败", ran.error());
  }
  end_program(window.end_signal());
}
