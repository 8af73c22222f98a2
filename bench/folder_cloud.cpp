// A fake cloud server on loopback for the window's answer benchmark: one
// account ("bench@example.com", password "bench-password") with one folder of
// N files for each N given. Prints the base URL on the first line, then
// "folder N ID" for each folder, and serves until standard input closes.
// Usage: bench_folder_cloud N [N ...]
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "parlaneo/fake_cloud/fake_cloud.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_folder_cloud N [N ...]\n";
    return 2;
  }
  parlaneo::fake_cloud::FakeCloud cloud;
  cloud.record_bodies(false);
  auto& account = cloud.add_account("bench@example.com", "bench-password");
  std::cout << cloud.base_url() << std::endl;
  for (int i = 1; i < argc; ++i) {
    const int count = std::atoi(argv[i]);
    const std::string folder =
        cloud.add_folder(account.id, "文件夹 " + std::to_string(count));
    for (int n = 0; n < count; ++n) {
      char name[64];
      // Names of a photo folder: mostly ASCII with a few other characters.
      std::snprintf(name, sizeof name, "照片-%06d.jpg", n);
      cloud.add_file(account.id, name, std::string(static_cast<std::size_t>(n % 97), 'x'),
                     folder);
    }
    std::cout << "folder " << count << " " << folder << std::endl;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
