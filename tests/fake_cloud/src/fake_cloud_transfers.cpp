// Uploads in byte ranges with instant upload by content, transfer records with
// their deliveries to the account's other devices, and downloads with
// byte-range resume and injectable misbehaviour.
#include <algorithm>
#include <charconv>

#include "crypto.h"
#include "impl.h"

namespace parlaneo::fake_cloud {

using namespace detail;
using StoredFile = FakeCloud::StoredFile;
using StoredTransfer = FakeCloud::StoredTransfer;
using DownloadQuirk = FakeCloud::DownloadQuirk;

namespace {

// Delivery states in the order a delivery moves through them.
constexpr std::string_view kDeliveryStates[] = {"pending", "notified", "downloading",
                                                "delivered"};

// Gives the position in kDeliveryStates: "pending" is 0, "delivered" is 3. An unknown state gives
// -1, which is above no other rank, so advance_delivery_locked never moves a delivery to it.
int delivery_rank(std::string_view state) {
  // The 4 is the length of kDeliveryStates. A state added there needs this bound raised as well,
  // or it ranks as unknown.
  for (int i = 0; i < 4; ++i)
    if (kDeliveryStates[i] == state) return i;
  return -1;
}

// The whole text must be a decimal number: "12" gives 12, while "", "12x", "-1", "+1" and anything
// above the 64-bit range give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars succeeds on the leading digits alone and leaves `end` at the first character it did
  // not use, so "12x" is caught only by the second test.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Reply ok_json(const OrderedJson& body) { return Reply::json(200, body.dump()); }

// Merges the half-open range [start, end) into a map from start to end whose ranges neither
// overlap nor touch. With {0:10, 20:30}, adding 10 to 20 first joins 0:10, then swallows 20:30,
// and leaves {0:30}.
void add_range(std::map<std::uint64_t, std::uint64_t>& ranges, std::uint64_t start,
               std::uint64_t end) {
  // An empty range is not stored, so a file of zero bytes has no ranges; its uploaded sum of 0
  // still equals its size.
  if (end <= start) return;
  // This is the first range that begins after `start`. As the kept ranges are disjoint, only the
  // one just before it can reach `start`.
  auto it = ranges.upper_bound(start);
  if (it != ranges.begin()) {
    auto prev = std::prev(it);
    // The test is >= so that a range ending exactly at `start` is joined too; neighbouring chunks
    // thus become one entry.
    if (prev->second >= start) {
      start = prev->first;
      end = std::max(end, prev->second);
      it = ranges.erase(prev);
    }
  }
  // Swallows each later range that begins inside the new one or right at its end. erase returns
  // the following range, so the loop goes on from there.
  while (it != ranges.end() && it->first <= end) {
    end = std::max(end, it->second);
    it = ranges.erase(it);
  }
  ranges.emplace(start, end);
}

// Lists the gaps between the received ranges, which must be in ascending order and disjoint, as
// add_range leaves them. For size 100 with {10:20, 50:60} received, 20 bytes are uploaded and
// 0-10, 20-50 and 60-100 are missing.
OrderedJson upload_status_json(const StoredFile& file, bool quick) {
  OrderedJson missing = OrderedJson::array();
  std::uint64_t at = 0;
  for (const auto& [start, end] : file.received) {
    if (start > at) missing.push_back(OrderedJson{{"start", at}, {"end", start}});
    at = std::max(at, end);
  }
  // The gap after the last range. With nothing received it covers the whole file; a fully received
  // file gets an empty list.
  if (at < file.size) missing.push_back(OrderedJson{{"start", at}, {"end", file.size}});
  OrderedJson out;
  out["file_id"] = file.id;
  out["uploaded_bytes"] = file.uploaded_bytes();
  out["quick"] = quick;
  out["missing"] = std::move(missing);
  return out;
}

OrderedJson file_json(const StoredFile& file) {
  OrderedJson out;
  out["id"] = file.id;
  out["name"] = file.name;
  // The key is present for a file without a folder too, with null as its value.
  out["folder_id"] = file.folder_id ? OrderedJson(*file.folder_id) : OrderedJson(nullptr);
  out["size_bytes"] = file.size;
  out["sha256"] = file.sha256;
  out["created_at"] = file.created_at;
  return out;
}

// `file` may be null, when the record of the file cannot be found. The reply then keeps its shape
// with an empty name and digest, size 0 and the status "pending".
OrderedJson transfer_json(const StoredTransfer& transfer, const StoredFile* file) {
  OrderedJson out;
  out["id"] = transfer.id;
  out["file_name"] = file ? file->name : std::string();
  out["size_bytes"] = file ? static_cast<std::int64_t>(file->size) : 0;
  out["sha256"] = file ? file->sha256 : std::string();
  out["file_status"] = file && file->complete ? "archived" : "pending";
  out["path_kind"] = transfer.path_kind;
  out["created_at"] = transfer.created_at;
  return out;
}

// The file of the account with this id; mu held.
StoredFile* owned_file_locked(FakeCloud::Impl& impl, std::string_view id,
                              const std::string& account_id) {
  // A file of another account gives the same null as an unknown id, so the routes answer 404 to
  // both. The pointer leads into impl.files and is to be used only while mu is held.
  auto it = impl.files.find(std::string(id));
  if (it == impl.files.end() || it->second.account_id != account_id) return nullptr;
  return &it->second;
}

// Whether the file's folder holds another file of its name with other
// content; the same content again under its name is no clash (an instant
// upload of a file sent before).
bool holds_other_content_locked(const FakeCloud::Impl& impl, const StoredFile& file) {
  const StoredFile* held =
      impl.file_named_locked(file.account_id, file.folder_id, file.name, file.id);
  // Digest and size must both agree for the content to count as the same; with no such file in the
  // folder there is no clash.
  return held && (held->sha256 != file.sha256 || held->size != file.size);
}

// Uses up one turn of the quirk at the front of the queue. Added with times 2, it affects two
// downloads and is then removed; with times 0 or less it is never counted down here, so it stays
// in front of those queued after it.
std::optional<DownloadQuirk> take_quirk_locked(FakeCloud::Impl& impl) {
  if (impl.download_quirks.empty()) return std::nullopt;
  auto& [quirk, times] = impl.download_quirks.front();
  // Copied before the erase below, since `quirk` refers into the element that is removed.
  DownloadQuirk taken = quirk;
  if (times > 0 && --times == 0) impl.download_quirks.erase(impl.download_quirks.begin());
  return taken;
}

// The content of a complete file, whole or from the start of a "bytes=N-" range.
Reply serve_content(FakeCloud::Impl& impl, const Request& req, const StoredFile& file) {
  // The quirk is taken before the range is looked at, so a download answered with 400 or 416 uses
  // up a turn as well.
  std::optional<DownloadQuirk> quirk = take_quirk_locked(impl);
  std::optional<std::uint64_t> from;
  if (auto range = req.header("Range")) {
    constexpr std::string_view kPrefix = "bytes=";
    std::string_view text = *range;
    // Only open-ended ranges are understood: "bytes=500-" gives 500, while "bytes=0-99",
    // "bytes=-500" and "bytes=-" end in the 400 below. The prefix ends in "=" and the text in "-",
    // so the text is longer than the prefix and the length cannot wrap.
    if (text.starts_with(kPrefix) && text.ends_with('-'))
      from = parse_u64(text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1));
    if (!from) return Reply::error(400, "不支持的下载范围");
  }
  // For a file of 100 bytes the last valid start is 99, and 100 gives 416. This also keeps size -
  // 1 below from wrapping, as a range gets that far only if the file has bytes. Under ignore_range
  // the whole file is sent, so the start does not matter.
  if (from && quirk != DownloadQuirk::ignore_range && *from >= file.size)
    return Reply{416, {{"Content-Range", "bytes */" + std::to_string(file.size)}}, {}};
  if (!quirk) {
    // The common case: the content goes out from its file, or from a frozen copy,
    // without copying it.
    Reply reply{200, {{"Content-Type", "application/octet-stream"}}, {}};
    attach_content_locked(impl, file, reply);
    if (from) {
      reply.status = 206;
      // The range is only noted as an offset; the attached content itself stays whole.
      reply.shared_offset = static_cast<std::size_t>(*from);
      // The end in the header is inclusive, hence size - 1: from 40 in a file of 100 bytes it
      // reads "bytes 40-99/100".
      reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(*from) + "-" +
                                                      std::to_string(file.size - 1) + "/" +
                                                      std::to_string(file.size));
    }
    return reply;
  }
  // A quirk may need a body that differs from what the headers say, so the content is read into
  // the reply as a string of its own.
  const std::string content = impl.content.read(file);
  Reply reply{200, {{"Content-Type", "application/octet-stream"}}, content};
  if (from && quirk != DownloadQuirk::ignore_range) {
    reply.status = 206;
    // The 416 check above ensures that *from lies within the content; past its end substr would
    // throw.
    reply.body = content.substr(*from);
    // wrong_content_range makes the header claim a start of 0 while the body still begins at
    // *from.
    const std::uint64_t start = quirk == DownloadQuirk::wrong_content_range ? 0 : *from;
    if (quirk != DownloadQuirk::no_content_range) {
      reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                      std::to_string(file.size - 1) + "/" +
                                                      std::to_string(file.size));
    }
  }
  // The body stays whole and only the point to stop at is set: a body of 60 bytes gets cut_after
  // 30. For a range this is half of the part, not of the file.
  if (quirk == DownloadQuirk::cut_short) reply.cut_after = reply.body.size() / 2;
  return reply;
}

// What a receiving device is told of a new transfer.
std::string new_transfer_text(FakeCloud::Impl& impl, const StoredTransfer& transfer) {
  const StoredFile* file = nullptr;
  if (auto it = impl.files.find(transfer.file_id); it != impl.files.end()) file = &it->second;
  // A transfer made by add_transfer has no sender device, and the message then carries null for
  // the name.
  const FakeCloud::Device* sender =
      transfer.sender_device_id.empty()
          ? nullptr
          : impl.device_locked(transfer.account_id, transfer.sender_device_id);
  OrderedJson msg;
  msg["type"] = "new_transfer";
  msg["transfer_id"] = transfer.id;
  msg["file_id"] = transfer.file_id;
  msg["file_name"] = file ? file->name : std::string();
  msg["size"] = file ? file->size : 0;
  msg["sha256"] = file ? file->sha256 : std::string();
  msg["sender_device_name"] = sender ? OrderedJson(sender->name) : OrderedJson(nullptr);
  // The push carries the time as a Unix number, while transfer_json gives the stored text.
  msg["created_at"] = unix_of_rfc3339(transfer.created_at);
  return msg.dump();
}

}  // namespace

// Hands the content to the reply without copying it per download: as a path when content is on
// disk, otherwise as a shared snapshot in memory. mu must be held, as the snapshot map is changed
// here.
void attach_content_locked(FakeCloud::Impl& impl, const FakeCloud::StoredFile& file,
                           Reply& reply) {
  if (impl.content.on_disk()) {
    reply.body_file = impl.content.path_of(file).string();
  } else {
    // The first download of a file makes the snapshot and later ones share it. A reply holds its
    // own reference, so its bytes stay alive even after the entry is erased by a new upload of
    // data.
    auto& snapshot = impl.content_snapshots[file.id];
    if (!snapshot) snapshot = std::make_shared<const std::string>(file.content);
    reply.shared_body = snapshot;
  }
}

// Tells devices of a transfer whose delivery is still pending; an empty device_id means all of
// them. The state is not changed here: only the device's acknowledgement or download does that, so
// a device that missed the push is told again when it next connects.
void push_pending_locked(FakeCloud::Impl& impl, const StoredTransfer& transfer,
                         std::string_view device_id) {
  std::string text;
  for (const auto& delivery : transfer.deliveries) {
    if (delivery.state != "pending" || (!device_id.empty() && delivery.device_id != device_id))
      continue;
    // Built at most once, and not at all when no delivery matches.
    if (text.empty()) text = new_transfer_text(impl, transfer);
    push_to_device(impl, transfer.account_id, delivery.device_id, text);
  }
}

// Moves a delivery forward only, and may skip states: "pending" can go straight to "delivered",
// but a late "notified" after "downloading" changes nothing. Returns whether the device has a
// delivery in this transfer, not whether its state moved.
bool advance_delivery_locked(FakeCloud::Impl& impl, StoredTransfer& transfer,
                             std::string_view device_id, std::string_view state) {
  if (device_id.empty()) return false;
  for (auto& delivery : transfer.deliveries) {
    if (delivery.device_id != device_id) continue;
    if (delivery_rank(state) > delivery_rank(delivery.state)) {
      delivery.state = std::string(state);
      // Saved and reported only on a real change, so a repeated state does not send the sender
      // another message.
      impl.save_transfer_locked(transfer);
      OrderedJson msg;
      msg["type"] = "transfer_updated";
      msg["transfer_id"] = transfer.id;
      msg["device_id"] = delivery.device_id;
      msg["state"] = delivery.state;
      // Goes only to the device that sent the transfer; push_to_device does nothing when that id
      // is empty.
      push_to_device(impl, transfer.account_id, transfer.sender_device_id, msg.dump());
    }
    return true;
  }
  return false;
}

// The sum is right because add_range keeps the ranges apart: bytes sent twice are counted once.
std::uint64_t StoredFile::uploaded_bytes() const {
  std::uint64_t total = 0;
  for (const auto& [start, end] : received) total += end - start;
  return total;
}

// Each handler authorizes before it locks mu, then holds mu until its reply is built, so the
// pointers and references into the maps stay good. The handlers keep a reference to impl, which
// must outlive them.
void register_transfer_routes(FakeCloud::Impl& impl) {
  Router& r = impl.builtin;

  r.add("POST", "/api/v1/files/init", [&impl](const Request& req) {
    auto session = impl.authorize(req);
    if (!session) return unauthorized();
    auto body = json_object_body(req);
    if (!body) return Reply::error(400, "请求内容必须是 JSON 对象");
    auto name = body->find("original_name");
    auto sha = body->find("sha256");
    auto size = body->find("size_bytes");
    auto folder = body->find("folder_id");
    if (name == body->end() || !name->is_string())
      return Reply::error(400, "缺少文件名 original_name");
    if (sha == body->end() || !sha->is_string() || !is_lower_hex(sha->get<std::string>(), 64))
      return Reply::error(400, "sha256 必须是 64 位小写十六进制数字");
    // Only a JSON integer without a sign passes; -1 and 1.0 are both refused.
    if (size == body->end() || !size->is_number_unsigned())
      return Reply::error(400, "size_bytes 必须是非负整数");
    // folder_id must be given even for a file outside any folder, as an explicit null.
    if (folder == body->end() || !(folder->is_null() || folder->is_string()))
      return Reply::error(400, "folder_id 必须是字符串或 null");

    StoredFile file;
    file.id = new_uuid();
    file.account_id = session->account_id;
    file.name = name->get<std::string>();
    if (folder->is_string()) file.folder_id = folder->get<std::string>();
    file.size = size->get<std::uint64_t>();
    file.sha256 = sha->get<std::string>();
    file.created_at = now_rfc3339();

    std::lock_guard lock(impl.mu);
    // Needs the name, folder, size and digest filled in above. The name is checked again at
    // completion, because other uploads can finish in between.
    if (holds_other_content_locked(impl, file)) return file_name_taken();
    bool quick = false;
    // Looks for a complete file of the same account with the same digest and size. If there is
    // one, the client need not send any bytes.
    for (const auto& [id, other] : impl.files) {
      if (other.account_id == file.account_id && other.complete && other.sha256 == file.sha256 &&
          other.size == file.size) {
        impl.content.adopt(file, other);
        // Marks all bytes as received, so that the reply shows the full count and nothing missing.
        add_range(file.received, 0, file.size);
        file.complete = true;
        quick = true;
        break;
      }
    }
    if (!quick) impl.content.begin(file);
    // std::move is only a cast, so file.id can still be read for the key before the assignment
    // empties `file`. From here on only `stored` may be used.
    auto& stored = impl.files[file.id] = std::move(file);
    impl.save_file_locked(stored);
    return ok_json(upload_status_json(stored, quick));
  });

  // Lets a client that was interrupted learn which ranges it still has to send. `quick` is false
  // here even for a file that was uploaded instantly.
  r.add("GET", "/api/v1/files/{id}/upload-status", [&impl](const Request& req) {
    auto session = impl.authorize(req);
    if (!session) return unauthorized();
    std::lock_guard lock(impl.mu);
    auto* file = owned_file_locked(impl, *req.param("id"), session->account_id);
    if (!file) return Reply::error(404, "文件不存在");
    return ok_json(upload_status_json(*file, false));
  });

  r.add("PUT", "/api/v1/files/{id}/data", [&impl](const Request& req) {
    auto session = impl.authorize(req);
    if (!session) return unauthorized();
    auto offset_text = req.query_param("offset");
    auto offset = offset_text ? parse_u64(*offset_text) : std::nullopt;
    // A missing offset and one that is no valid number get the same answer.
    if (!offset) return Reply::error(400, "缺少偏移量 offset");
    std::lock_guard lock(impl.mu);
    auto* file = owned_file_locked(impl, *req.param("id"), session->account_id);
    if (!file) return Reply::error(404, "文件不存在");
    if (file->complete) return Reply::error(409, "文件已上传完成");
    // The first test keeps size - offset from wrapping, and the subtraction avoids a sum that
    // could overflow. With size 100 and offset 90, a body of 10 bytes fits and one of 11 is
    // refused.
    if (*offset > file->size || req.body.size() > file->size - *offset)
      return Reply::error(400, "超出文件范围");
    // Dropped so that no later reply is given a snapshot from before this write.
    impl.content_snapshots.erase(file->id);
    impl.content.write(*file, *offset, req.body);
    // Chunks may come in any order and overlap; a chunk sent again just merges into what is there.
    add_range(file->received, *offset, *offset + req.body.size());
    impl.save_file_locked(*file);
    return ok_json(upload_status_json(*file, false));
  });

  r.add("POST", "/api/v1/files/{id}/complete", [&impl](const Request& req) {
    auto session = impl.authorize(req);
    if (!session) return unauthorized();
    std::lock_guard lock(impl.mu);
    auto* file = owned_file_locked(impl, *req.param("id"), session->account_id);
    if (!file) return Reply::error(404, "文件不存在");
    // Completing a file twice gives the same answer, so a client that lost the first reply can
    // repeat the request.
    if (file->complete) return ok_json(file_json(*file));
    // Ranges are disjoint and the data route keeps them within the file, so an equal sum means
    // there is no gap.
    if (file->uploaded_bytes() != file->size) return Reply::error(409, "上传未完成");
    // On a mismatch the file stays incomplete with its ranges still marked as received. Data can
    // still be written over them and the completion tried again.
    if (impl.content.digest(*file) != file->sha256)
      return Reply::error(409, "sha256 校验失败：上传的内容与登记的摘要不一致");
    // Another upload of the name may have been completed since this one began.
    if (holds_other_content_locked(impl, *file)) return file_name_taken();
    // The content is kept for good before the record says the file is complete.
    impl.content.seal(*file);
    file->complete = true;
    impl.save_file_locked(*file);
    return ok_json(file_json(*file));
  });

  r.add("POST", "/api/v1/transfers", [&impl](const Request& req) {
    auto session = impl.authorize(req);
    if (!session) return unauthorized();
    auto body = json_object_body(req);
    if (!body) return Reply::error(400, "请求内容必须是 JSON 对象");
    auto file_id = body->find("file_id");
    auto kind = body->find("path_kind");
    if (file_id == body->end() || !file_id->is_string())
      return Reply::error(400, "缺少文件编号 file_id");
    if (kind == body->end() || !kind->is_string() ||
        (*kind != "relay" && *kind != "lan_direct"))
      return Reply::error(400, "path_kind 必须是 relay 或 lan_direct");
    std::lock_guard lock(impl.mu);
    auto* file = owned_file_locked(impl, file_id->get<std::string>(), session->account_id);
    if (!file) return Reply::error(404, "文件不存在");
    if (!file->complete) return Reply::error(409, "文件未上传完成");
    StoredTransfer transfer{new_uuid(), session->account_id, file->id, kind->get<std::string>(),
                            now_rfc3339(), 0};
    transfer.sender_device_id = session->device_id;
    // Numbers the transfers in the order they were made; channel_opened sorts by it when it tells
    // a device of several.
    transfer.seq = impl.next_transfer_seq++;
    // Every other device gets a delivery, online or not. One that is offline hears of it when its
    // channel opens.
    for (const auto& device : impl.devices[session->account_id])
      if (device.id != session->device_id) transfer.deliveries.push_back({device.id, "pending"});
    auto& stored = impl.transfers[transfer.id] = std::move(transfer);
    impl.save_transfer_locked(stored);
    // mu is still held, so an acknowledgement that comes back at once waits until this handler is
    // done and then finds the stored transfer.
    push_pending_locked(impl, stored);
    return ok_json(transfer_json(stored, file));
  });

  r.add("GET", "/api/v1/transfers/{id}", [&impl](const Request& req) {
    auto session = impl.authorize(req);
    if (!session) return unauthorized();
    std::lock_guard lock(impl.mu);
    auto it = impl.transfers.find(*req.param("id"));
    if (it == impl.transfers.end() || it->second.account_id != session->account_id)
      return Reply::error(404, "传输不存在");
    return ok_json(
        transfer_json(it->second, owned_file_locked(impl, it->second.file_id, session->account_id)));
  });

  r.add("POST", "/api/v1/transfers/{id}/ack", [&impl](const Request& req) {
    auto session = impl.authorize(req);
    if (!session) return unauthorized();
    std::lock_guard lock(impl.mu);
    auto it = impl.transfers.find(*req.param("id"));
    if (it == impl.transfers.end() || it->second.account_id != session->account_id)
      return Reply::error(404, "传输不存在");
    // Counts each call, also a repeated one or one from a device without a delivery.
    ++it->second.acks;
    if (!advance_delivery_locked(impl, it->second, session->device_id, "delivered"))
      impl.save_transfer_locked(it->second);
    return ok_json(OrderedJson{{"ok", true}});
  });

  r.add("GET", "/api/v1/files/{id}/download", [&impl](const Request& req) {
    auto session = impl.authorize(req);
    if (!session) return unauthorized();
    std::lock_guard lock(impl.mu);
    auto* file = owned_file_locked(impl, *req.param("id"), session->account_id);
    // An upload that is not complete gets the same 404 as an unknown file.
    if (!file || !file->complete) return Reply::error(404, "文件不存在");
    return serve_content(impl, req, *file);
  });

  r.add("GET", "/api/v1/transfers/{id}/download", [&impl](const Request& req) {
    auto session = impl.authorize(req);
    if (!session) return unauthorized();
    std::lock_guard lock(impl.mu);
    auto it = impl.transfers.find(*req.param("id"));
    if (it == impl.transfers.end() || it->second.account_id != session->account_id)
      return Reply::error(404, "传输不存在");
    auto* file = owned_file_locked(impl, it->second.file_id, session->account_id);
    if (!file || !file->complete) return Reply::error(404, "文件未归档");
    // The state moves when a download is asked for, not when its bytes have arrived. A device that
    // downloads again after "delivered" keeps that state.
    advance_delivery_locked(impl, it->second, session->device_id, "downloading");
    return serve_content(impl, req, *file);
  });
}

// ---- FakeCloud

std::string FakeCloud::add_file(const std::string& account_id, std::string name,
                                std::string content, std::optional<std::string> folder_id) {
  StoredFile file;
  file.id = new_uuid();
  file.account_id = account_id;
  file.name = std::move(name);
  file.folder_id = std::move(folder_id);
  // Size and digest are taken here because the content is moved away below.
  file.size = content.size();
  file.sha256 = sha256_hex(content);
  add_range(file.received, 0, file.size);
  file.complete = true;
  file.created_at = now_rfc3339();
  // Copied because `file` is moved into the map before the id is returned.
  std::string id = file.id;
  std::lock_guard lock(impl_->mu);
  impl_->content.put(file, std::move(content));
  impl_->save_file_locked(file);
  impl_->files.emplace(id, std::move(file));
  return id;
}

std::string FakeCloud::add_transfer(const std::string& account_id, const std::string& file_id,
                                    std::string path_kind) {
  // No sender and no deliveries are set, so no device is told of this transfer. The file id is not
  // looked up; the replies cope with a transfer whose file is not found.
  StoredTransfer transfer{new_uuid(), account_id, file_id, std::move(path_kind), now_rfc3339(), 0};
  std::string id = transfer.id;
  std::lock_guard lock(impl_->mu);
  transfer.seq = impl_->next_transfer_seq++;
  impl_->save_transfer_locked(transfer);
  impl_->transfers.emplace(id, std::move(transfer));
  return id;
}

std::optional<FakeCloud::StoredFile> FakeCloud::file(std::string_view id) const {
  std::lock_guard lock(impl_->mu);
  auto found = find_copy(impl_->files, id);
  // With content on disk, the bytes are read into the returned copy only; the stored record is
  // left as it is.
  if (found && impl_->content.on_disk()) found->content = impl_->content.read(*found);
  return found;
}

std::vector<FakeCloud::StoredFile> FakeCloud::files() const {
  std::lock_guard lock(impl_->mu);
  // Copies are returned, so the caller may use them without the lock.
  auto all = values_of(impl_->files);
  if (impl_->content.on_disk())
    for (auto& file : all) file.content = impl_->content.read(file);
  return all;
}

std::optional<FakeCloud::StoredTransfer> FakeCloud::transfer(std::string_view id) const {
  std::lock_guard lock(impl_->mu);
  return find_copy(impl_->transfers, id);
}

std::vector<FakeCloud::StoredTransfer> FakeCloud::transfers() const {
  std::lock_guard lock(impl_->mu);
  return values_of(impl_->transfers);
}

// Queues the quirk behind those already there; downloads work through the queue from the front,
// `times` of them for each quirk.
void FakeCloud::download_quirk(DownloadQuirk quirk, int times) {
  std::lock_guard lock(impl_->mu);
  impl_->download_quirks.emplace_back(quirk, times);
}

}  // namespace parlaneo::fake_cloud
