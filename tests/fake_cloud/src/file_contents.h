// Where the bytes of uploaded files live. Without a data folder they stay in
// memory, in StoredFile::content. With one they are files: "uploads/ID" while
// an upload is under way (written where the ranges fall), then, once the whole
// content has been checked, "blobs/SHA256", shared by every file with that
// content and made durable before the record calls the file complete.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "parlaneo/fake_cloud/fake_cloud.h"

namespace parlaneo::fake_cloud {

class FileContents {
 public:
  // In memory when `dir` is empty; otherwise its two folders are made.
  explicit FileContents(std::filesystem::path dir);

  bool on_disk() const { return !dir_.empty(); }

  // Room for a new upload of `file.size` bytes, all zero.
  void begin(FakeCloud::StoredFile& file) const;
  // The bytes at `offset`; the caller has checked that they fit.
  void write(FakeCloud::StoredFile& file, std::uint64_t offset, std::string_view bytes) const;
  // SHA-256 (lowercase hex) of the upload's whole content as it stands.
  std::string digest(const FakeCloud::StoredFile& file) const;
  // Keeps the checked content of an upload for good under `file.sha256`.
  void seal(const FakeCloud::StoredFile& file) const;
  // The content of `same`, a complete file with the same digest, for `file`.
  void adopt(FakeCloud::StoredFile& file, const FakeCloud::StoredFile& same) const;
  // The whole content of a new complete file.
  void put(FakeCloud::StoredFile& file, std::string content) const;
  // The whole content, complete or not.
  std::string read(const FakeCloud::StoredFile& file) const;
  // The file that holds a complete file's content; on disk only.
  std::filesystem::path path_of(const FakeCloud::StoredFile& file) const;
  // Forgets the content of a file that is going away; `shared` when another
  // complete file still has the same content.
  void drop(const FakeCloud::StoredFile& file, bool shared) const;

 private:
  std::filesystem::path upload_path(const FakeCloud::StoredFile& file) const;
  std::filesystem::path blob_path(std::string_view sha256) const;

  std::filesystem::path dir_;
};

}  // namespace parlaneo::fake_cloud
