// The send job behind `send_file`: measure and hash the file, deliver it
// directly to the account's reachable devices when asked, archive it on the
// server, and report every step to the web interface under the job's id.
#include "transfers/send_job.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/file_io.h"
#include "core/services.h"
#include "core/strict_json.h"
#include "parlaneo/common/utf8.h"
#include "transfers/file_hash.h"
#include "transfers/lan_manager.h"

namespace parlaneo::desktop {

namespace {

using nlohmann::json;

void emit_send_failed(const AppStatePtr& st, const SendJob& job, std::string error) {
  json payload = {{"error", std::move(error)}, {"job_id", job.job_id}, {"name", job.name}};
  (void)emit_event(st->app, "send-failed", json_text(payload));
}

}  // namespace

std::string send_job_name(std::string_view path) {
  // Trailing separators and "." components do not count as a last component.
  while (!path.empty()) {
    if (path.ends_with('/')) {
      path.remove_suffix(1);
    } else if (path == "." || path.ends_with("/.")) {
      path.remove_suffix(1);
    } else {
      break;
    }
  }
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "..") return "file";
  // A name that is not UTF-8 goes as it is shown, with U+FFFD for each byte
  // outside UTF-8: the name the server and the devices are given.
  return common::bytes_as_utf8(last);
}

namespace {

class LanDirectDelivery final : public DirectDelivery {
 public:
  LanDirectDelivery(AppStatePtr st, Uuid account, lan::LanLimits limits)
      : delivery_(std::move(st), account, limits) {}
  awaitable<std::vector<std::string>> deliver(const SendJob& job) override {
    co_return co_await delivery_.deliver(job.job_id, job.name, std::filesystem::path(job.path),
                                         job.sha256, job.size);
  }

 private:
  LanDelivery delivery_;
};

}  // namespace

DirectSender lan_direct_sender(lan::LanLimits limits) {
  return [limits](AppStatePtr st, const SendJob&, Uuid account) -> std::unique_ptr<DirectDelivery> {
    return std::make_unique<LanDirectDelivery>(std::move(st), account, limits);
  };
}

awaitable<void> send_job(AppStatePtr st, std::string job_id, std::string path,
                         std::optional<std::string> folder_id, bool send_to_devices) {
  SendJob job;
  job.job_id = std::move(job_id);
  job.path = std::move(path);
  job.folder_id = std::move(folder_id);
  job.send_to_devices = send_to_devices;
  DirectSender direct = lan_direct_sender();
  UploadOptions options;
  co_await run_send_job(std::move(st), std::move(job), std::move(direct), std::move(options));
}

awaitable<void> run_send_job(AppStatePtr st, SendJob job, DirectSender direct_sender,
                             UploadOptions options) {
  job.name = send_job_name(job.path);

  // The direct step's device list and connections get under way first: they
  // take the longest, and the file is measured and hashed meanwhile.
  std::unique_ptr<DirectDelivery> delivery;
  if (job.send_to_devices) {
    auto session = co_await st->get_session_snapshot();
    const Uuid account = session ? session->user.id : Uuid{};
    delivery = direct_sender(st, job, account);
  }

  auto size = co_await run_blocking([&job]() -> std::expected<std::uint64_t, std::error_code> {
    struct stat meta;
    if (::stat(job.path.c_str(), &meta) != 0) return std::unexpected(platform::last_error());
    return static_cast<std::uint64_t>(meta.st_size);
  });
  if (!size) {
    emit_send_failed(st, job, "读取文件失败：" + error_text(size.error()));
    co_return;
  }
  job.size = *size;

  emit_send_progress(st->app, job.job_id, job.name, 0, job.size, "hash");
  // Only the measured size is hashed: a file that changed since fails here.
  auto digest = co_await sha256_file(std::filesystem::path(job.path), job.size, options.tuning);
  if (!digest) {
    emit_send_failed(st, job, file_hash_error_text(digest.error()));
    co_return;
  }
  job.sha256 = std::move(*digest);

  bool direct = false;
  if (delivery) {
    auto delivered = co_await delivery->deliver(job);
    delivery.reset();
    direct = !delivered.empty();
    if (direct) {
      json payload = {
          {"direct", true}, {"job_id", job.job_id}, {"name", job.name}, {"transfer_id", nullptr}};
      (void)emit_event(st->app, "send-complete", json_text(payload));
    }
  }
  job.path_kind = direct ? "lan_direct" : "relay";
  job.report_upload_progress = !direct;

  auto outcome = co_await upload_to_server(st, job, std::move(options));
  if (outcome) {
    if (!direct) {
      json payload = {{"job_id", job.job_id},
                      {"name", job.name},
                      {"quick", outcome->quick},
                      {"transfer_id", outcome->id}};
      (void)emit_event(st->app, "send-complete", json_text(payload));
    }
  } else if (direct) {
    emit_send_failed(st, job, "服务器归档失败（接收方已直传收到）：" + outcome.error().message);
  } else {
    emit_send_failed(st, job, outcome.error().message);
  }
}

}  // namespace parlaneo::desktop
