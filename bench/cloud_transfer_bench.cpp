// Upload and download of one large file through the client's transfer code
// against the fake cloud server running as a process of its own on loopback,
// next to curl moving the same bytes to and from the same server; with
// --nginx, downloads of the same file from nginx by the client and by curl as
// well. Files live in $TMPDIR.
//
// The upload is compared with the protocol's own floor: curl sends the same
// sequence of 8 MiB range PUTs (one curl process, one kept-alive connection,
// each PUT waiting for its answer, no "Expect: 100-continue") and then the
// completion request; the client's figure covers the same part of its upload
// (the status queries, the range PUTs and the completion request), after a
// registration that is not timed for either.
// Usage: bench_cloud_transfer [size in MiB, default 1024] [--nginx URL ROOT]
//   URL is nginx's base URL, ROOT the folder it serves.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/setup.h"
#include "null_host.h"
#include "transfers/downloader.h"
#include "transfers/file_hash.h"
#include "transfers/send_job.h"
#include "transfers/uploader.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace parlaneo::desktop;
using Clock = std::chrono::steady_clock;

namespace {

using bench::NullHost;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double timed_shell(const std::string& command) {
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return seconds_since(start);
}

// fake-cloud --bench as a child process: its URL and the benchmark account's
// session. Closing its standard input ends it.
struct CloudProcess {
  pid_t pid = -1;
  int input = -1;
  std::string url, account_id, access, refresh;

  explicit CloudProcess(const fs::path& program) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string path = program.string();
    char* argv[] = {path.data(), const_cast<char*>("--bench"), nullptr};
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ) != 0)
      throw std::runtime_error("cannot start " + path);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input = in[1];
    FILE* lines = ::fdopen(out[0], "r");
    char line[1024];
    if (!std::fgets(line, sizeof line, lines)) throw std::runtime_error("fake-cloud said nothing");
    url = line;
    while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
    if (!std::fgets(line, sizeof line, lines)) throw std::runtime_error("no session line");
    std::istringstream words(line);
    std::string tag;
    words >> tag >> account_id >> access >> refresh;
    std::fclose(lines);
  }
  ~CloudProcess() {
    ::close(input);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

AppStatePtr client_for(const fs::path& dir, const std::string& url, const Session& session,
                       const std::shared_ptr<parlaneo::net::HttpClient>& http) {
  auto st = std::make_shared<AppState>(std::make_shared<NullHost>(dir), http,
                                       ClientConfig{url, Uuid::random_v4(), "bench"});
  block_on(st->set_session(session));
  return st;
}

double download_seconds(const AppStatePtr& st, const DownloadJob& job) {
  auto start = Clock::now();
  auto saved = block_on(download_file(st, job));
  const double s = seconds_since(start);
  if (!saved) {
    std::fprintf(stderr, "download failed: %s\n", saved.error().message.c_str());
    std::exit(1);
  }
  fs::remove(*saved);
  return s;
}

void report(const char* what, double mb, double ours, double curl) {
  std::printf("%-24s client %7.0f MB/s   curl %7.0f MB/s   ratio %.2f\n", what, mb / ours,
              mb / curl, curl / ours);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  std::string nginx_url;
  fs::path nginx_root;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--nginx" && i + 2 < argc) {
      nginx_url = argv[++i];
      nginx_root = argv[++i];
    } else {
      mib = std::strtoull(arg.c_str(), nullptr, 10);
    }
  }
  const std::uint64_t size = mib << 20;
  const fs::path dir = fs::temp_directory_path() / ("tessaro-bench-cloud-" + std::to_string(::getpid()));
  fs::create_directories(dir / "home");
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "home" / ".config").c_str(), 1);
  ::setenv("XDG_DOWNLOAD_DIR", (dir / "downloads").c_str(), 1);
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

  CloudProcess cloud(fs::canonical("/proc/self/exe").parent_path() / "fake-cloud");
  auto http = create_http_client();
  Session session;
  session.access_token = cloud.access;
  session.refresh_token = cloud.refresh;
  session.user.id = *Uuid::parse(cloud.account_id);
  auto st = client_for(dir, cloud.url, session, *http);

  auto digest = block_on(sha256_file(file));
  SendJob job;
  job.job_id = "bench";
  job.path = file.string();
  job.name = "payload.bin";
  job.size = size;
  job.sha256 = *digest;
  auto registered = block_on(api_request_upload_status(
      st, Method::post, "/api/v1/files/init",
      nlohmann::json{{"folder_id", nullptr}, {"original_name", job.name},
                     {"sha256", job.sha256}, {"size_bytes", size}}));
  if (!registered || registered->quick) {
    std::fprintf(stderr, "registration failed\n");
    return 1;
  }
  const std::string file_id = registered->file_id;
  auto start = Clock::now();
  auto uploaded = block_on(upload_missing_ranges(st, file_id, job, UploadOptions{}));
  auto completed = uploaded ? block_on(api_request_json(st, Method::post,
                                                        "/api/v1/files/" + file_id + "/complete",
                                                        std::nullopt))
                            : ApiResult<nlohmann::json>(std::unexpected(uploaded.error()));
  const double upload_s = seconds_since(start);
  if (!completed) {
    std::fprintf(stderr, "upload failed: %s\n", completed.error().message.c_str());
    return 1;
  }

  const std::string bearer = "Authorization: Bearer " + session.access_token;
  // curl: the same range PUTs, from the file cut into pieces of 8 MiB
  // beforehand, to a registration of its own whose digest never matches (the
  // server hashes the content at completion all the same).
  auto reg = block_on(api_request_upload_status(
      st, Method::post, "/api/v1/files/init",
      nlohmann::json{{"folder_id", nullptr}, {"original_name", "curl.bin"},
                     {"sha256", std::string(64, '0')}, {"size_bytes", size}}));
  const fs::path pieces = dir / "pieces";
  fs::create_directories(pieces);
  std::string command = "curl";
  {
    std::ifstream in(file, std::ios::binary);
    const std::size_t chunk_bytes = TransferTuning{}.upload_chunk_bytes;
    std::vector<char> chunk(chunk_bytes);
    for (std::uint64_t offset = 0; offset < size; offset += chunk_bytes) {
      const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(size - offset, chunk_bytes));
      in.read(chunk.data(), n);
      const fs::path piece = pieces / std::to_string(offset);
      std::ofstream(piece, std::ios::binary).write(chunk.data(), n);
      command += " -s -o /dev/null -H 'Expect:' -H 'Content-Type: application/octet-stream' -H '" +
                 bearer + "' -T " + piece.string() + " '" + cloud.url + "/api/v1/files/" +
                 reg->file_id + "/data?offset=" + std::to_string(offset) + "' --next";
    }
  }
  command += " -s -o /dev/null -X POST -H '" + bearer + "' '" + cloud.url + "/api/v1/files/" +
             reg->file_id + "/complete'";
  const double curl_up_s = timed_shell(command);
  fs::remove_all(pieces);

  SendJob archived = job;
  archived.send_to_devices = false;
  // The content is on the server now: this registration is instant.
  auto stored = block_on(upload_to_server(st, archived, UploadOptions{}));
  if (!stored) {
    std::fprintf(stderr, "no stored file: %s\n", stored.error().message.c_str());
    return 1;
  }

  const DownloadJob down{"file", stored->id, "payload.bin", size, job.sha256, false};
  // The first GET freezes the server's copy of the file; neither side pays for it.
  timed_shell("curl -s -o /dev/null -H '" + bearer + "' '" + cloud.url + "/api/v1/files/" +
              stored->id + "/download'");
  const double download_s = download_seconds(st, down);
  const double curl_down_s = timed_shell("curl -s -o " + (dir / "curl.bin").string() + " -H '" +
                                         bearer + "' '" + cloud.url + "/api/v1/files/" +
                                         stored->id + "/download'");
  fs::remove(dir / "curl.bin");

  const double mb = static_cast<double>(size) / 1e6;
  std::printf("size %llu MiB in %s\n", static_cast<unsigned long long>(mib), dir.parent_path().c_str());
  report("upload fake-cloud", mb, upload_s, curl_up_s);
  report("download fake-cloud", mb, download_s, curl_down_s);

  if (!nginx_url.empty()) {
    // nginx serves the same bytes at the path the client asks for.
    const fs::path served = nginx_root / "api/v1/files/nginx/download";
    fs::create_directories(served.parent_path());
    fs::remove(served);
    fs::copy_file(file, served);
    auto nginx = client_for(dir, nginx_url, session, *http);
    const DownloadJob from_nginx{"file", "nginx", "payload.bin", size, job.sha256, false};
    const double ours = download_seconds(nginx, from_nginx);
    const double curl = timed_shell("curl -s -o " + (dir / "curl.bin").string() + " '" +
                                    nginx_url + "/api/v1/files/nginx/download'");
    report("download nginx", mb, ours, curl);
    fs::remove(served);
  }
  fs::remove_all(dir);
  return 0;
}
