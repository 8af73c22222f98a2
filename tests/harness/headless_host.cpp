// Runs the desktop core without a window: the same start-up, setup and command
// dispatch as the program, with the window replaced by JSON lines.
//
// In:  {"id":N,"cmd":"name","args":{...}}            one per line on stdin
// Out: {"id":N,"ok":RESULT} or {"id":N,"err":"TEXT"}  one per line on stdout
//      {"event":"NAME","payload":PAYLOAD}             for every emitted event
// Progress events may reach stdout a few milliseconds late, together with the
// ones after them; answers and every other event are written at once.
// The host exits when stdin closes and every command it took has answered,
// once the receipts of its last direct receptions are written.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud/commands.h"
#include "core/logging.h"
#include "core/services.h"
#include "core/setup.h"
#include "core/strict_json.h"
#include "parlaneo/common/escaped_json.h"
#include "parlaneo/common/threads.h"
#include "line_writer.h"
#include "parlaneo/platform/platform.h"

namespace desktop = parlaneo::desktop;
using parlaneo::harness::LineWriter;
using nlohmann::json;

namespace {

// The intervals of headless-host's output, together in one place.
struct HeadlessTuning {
  // Progress lines wait at most this long to be written together with the
  // ones after them; every other line goes out at once. Chosen with the LAN
  // transfers through the program (`bench/run-lan-program`, whose cores are
  // headless-hosts; figures in bench/README.md).
  std::chrono::milliseconds progress_delay{5};
};

constexpr HeadlessTuning kHeadlessTuning{};

class HeadlessHost final : public desktop::AppHost {
 public:
  explicit HeadlessHost(LineWriter& out) : out_(out) {}

  // A progress event (one with the key of its course) may wait; every line
  // is written, none is superseded.
  std::expected<void, std::string> deliver_event(std::string_view name, std::string payload_json,
                                                 std::string supersede_key) override {
    out_.write("{\"event\":" + desktop::json_text(json(std::string(name))) +
                   ",\"payload\":" + payload_json + "}",
               !supersede_key.empty());
    return {};
  }

  std::expected<std::filesystem::path, std::string> app_data_dir() override {
    return parlaneo::platform::app_data_dir();
  }

 private:
  LineWriter& out_;
};

// Counts the commands that were taken and have not answered yet.
class InFlight {
 public:
  void begin() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void end() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int count_ = 0;
};

}  // namespace

int main() {
  // The threads of the process, with the program's settings.
  parlaneo::common::Threads::start_process(parlaneo::common::ThreadTuning{});

  // Start-up: log folder, pruning, today's log file, filter and writer.
  const auto log_dir = desktop::resolve_log_dir();
  desktop::prune_log_dir(log_dir, std::chrono::system_clock::now());
  if (auto logging = desktop::init_logging(log_dir); !logging) {
    desktop::stop_startup("initializing rolling file appender failed", logging.error());
  }

  // Connections and files each take a descriptor: the soft limit goes up to the hard one.
  if (auto raised = parlaneo::platform::raise_open_file_limit(); !raised) {
    desktop::log_target("parlaneo_desktop").warn("无法提高打开文件数上限: {}",
                                                 raised.error().message());
  }

  LineWriter out(STDOUT_FILENO, kHeadlessTuning.progress_delay);
  auto app = std::make_shared<HeadlessHost>(out);
  auto st = desktop::setup(app);
  if (!st) desktop::stop_startup(st.error().message, st.error().error);

  InFlight in_flight;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // A path that is not UTF-8 comes in lone escapes of its bytes, as the
    // page sends it.
    json request = parlaneo::common::parse_escaped_json(line);
    json id = request.is_object() && request.contains("id") ? request["id"] : json(nullptr);
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
      out.write(desktop::json_text(json{{"id", id}, {"err", "malformed request line"}}), false);
      continue;
    }
    desktop::Invocation invocation{request["cmd"].get<std::string>(),
                                   request.contains("args") ? request["args"] : json::object()};
    const std::string name = invocation.cmd;
    const std::string id_text = desktop::json_text(id);
    in_flight.begin();
    auto respond = [&out, &in_flight, id_text](std::expected<std::string, std::string> answer) {
      if (answer) {
        out.write("{\"id\":" + id_text + ",\"ok\":" + *answer + "}", false);
      } else {
        out.write("{\"id\":" + id_text + ",\"err\":" + desktop::json_text(json(answer.error())) +
                      "}",
                  false);
      }
      in_flight.end();
    };
    if (!desktop::invoke_handler(*st, app, std::move(invocation), respond)) {
      respond(std::unexpected("Command " + name + " not found"));
    }
  }
  in_flight.wait_idle();
  // Receipts of the last receptions, so that their transfers are not
  // downloaded again at the next start.
  desktop::flush_direct_receipts();
  out.flush();
  // Background tasks are never joined: the process simply ends.
  ::_exit(0);
}
