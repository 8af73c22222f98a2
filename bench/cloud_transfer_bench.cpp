// Upload and download of one large file through the client's transfer code
// against the in-process fake cloud server on loopback, next to curl moving the
// same bytes to and from the same server (one PUT of the whole file, one GET),
// and the HTTP client's streamed body read alone.
// Usage: bench_cloud_transfer [size in MiB, default 1024]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/setup.h"
#include "parlaneo/fake_cloud/fake_cloud.h"
#include "transfers/downloader.h"
#include "transfers/file_hash.h"
#include "transfers/send_job.h"
#include "transfers/uploader.h"

namespace fs = std::filesystem;
using namespace parlaneo::desktop;
using Clock = std::chrono::steady_clock;

namespace {

class NullHost final : public AppHost {
 public:
  explicit NullHost(fs::path data) : data_(std::move(data)) {}
  std::expected<void, std::string> deliver_event(std::string_view, std::string) override {
    return {};
  }
  std::expected<fs::path, std::string> app_data_dir() override { return data_; }

 private:
  fs::path data_;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double timed_shell(const std::string& command) {
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::uint64_t size = mib << 20;
  const fs::path dir = fs::temp_directory_path() / "tessaro-bench-cloud";
  fs::create_directories(dir / "home");
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "home" / ".config").c_str(), 1);
  const fs::path file = dir / "payload.bin";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::mt19937_64 gen(7);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t done = 0; done < size; done += block.size() * 8) {
      for (auto& v : block) v = gen();
      out.write(reinterpret_cast<const char*>(block.data()), block.size() * 8);
    }
  }

  parlaneo::fake_cloud::FakeCloud cloud;
  auto& account = cloud.add_account("bench@example.com", "pw");
  auto http = create_http_client();
  auto st = std::make_shared<AppState>(std::make_shared<NullHost>(dir), *http,
                                       ClientConfig{cloud.base_url(), Uuid::random_v4(), "bench"});
  Session session;
  session.access_token = cloud.issue_access_token(account.id);
  session.refresh_token = cloud.issue_refresh_token(account.id);
  session.user.id = *Uuid::parse(account.id);
  block_on(st->set_session(session));

  auto digest = block_on(sha256_file(file));
  SendJob job;
  job.job_id = "bench";
  job.path = file.string();
  job.name = "payload.bin";
  job.size = size;
  job.sha256 = *digest;
  auto start = Clock::now();
  auto uploaded = block_on(upload_to_server(st, job, UploadOptions{}));
  const double upload_s = seconds_since(start);
  if (!uploaded) {
    std::fprintf(stderr, "upload failed: %s\n", uploaded.error().message.c_str());
    return 1;
  }

  const std::string bearer = "Authorization: Bearer " + session.access_token;
  // curl: the whole file in one PUT to a registration of its own.
  auto reg = block_on(api_request_upload_status(
      st, Method::post, "/api/v1/files/init",
      nlohmann::json{{"folder_id", nullptr}, {"original_name", "curl.bin"},
                     {"sha256", std::string(64, '0')}, {"size_bytes", size}}));
  const double curl_up_s =
      timed_shell("curl -s -o /dev/null -X PUT -H 'Content-Type: application/octet-stream' -H '" +
                  bearer + "' --data-binary @" + file.string() + " '" + cloud.base_url() +
                  "/api/v1/files/" + reg->file_id + "/data?offset=0'");

  // The HTTP client's streamed body alone: nothing written or hashed.
  {
    auto t0 = Clock::now();
    auto stream_only = [](AppStatePtr st, std::string id) -> awaitable<std::uint64_t> {
      auto r = co_await authed_request(st, Method::get, "/api/v1/files/" + id + "/download",
                                       std::nullopt);
      std::uint64_t n = 0, pieces = 0;
      for (;;) {
        auto piece = co_await r->next_chunk();
        if (!piece || !*piece) break;
        n += (*piece)->size();
        ++pieces;
      }
      std::printf("body pieces %llu (%.0f bytes each)\n", static_cast<unsigned long long>(pieces),
                  pieces ? static_cast<double>(n) / pieces : 0.0);
      co_return n;
    };
    auto n = block_on(stream_only(st, uploaded->id));
    std::printf("streamed body alone %.0f MB/s\n", n / 1e6 / seconds_since(t0));
  }
  DownloadJob down{"file", uploaded->id, "payload.bin", size, job.sha256, false};
  start = Clock::now();
  auto saved = block_on(download_file(st, down));
  const double download_s = seconds_since(start);
  if (!saved) {
    std::fprintf(stderr, "download failed: %s\n", saved.error().message.c_str());
    return 1;
  }
  const double curl_down_s = timed_shell("curl -s -o " + (dir / "curl.bin").string() + " -H '" +
                                         bearer + "' '" + cloud.base_url() + "/api/v1/files/" +
                                         uploaded->id + "/download'");

  const double mb = static_cast<double>(size) / 1e6;
  std::printf("size %llu MiB\n", static_cast<unsigned long long>(mib));
  std::printf("upload   client %.0f MB/s   curl %.0f MB/s   ratio %.2f\n", mb / upload_s,
              mb / curl_up_s, curl_up_s / upload_s);
  std::printf("download client %.0f MB/s   curl %.0f MB/s   ratio %.2f\n", mb / download_s,
              mb / curl_down_s, curl_down_s / download_s);
  fs::remove_all(dir);
  return 0;
}
