// The cloud drive as a user browses it: folder listings and search, folders,
// renaming and moving files, the trash, the storage used, share links, file
// records and the transfer history.
#include <algorithm>
#include <boost/url/pct_string_view.hpp>
#include <functional>

#include "crypto.h"
#include "impl.h"
#include "record_database.h"

namespace parlaneo::fake_cloud {

using namespace detail;
using StoredFile = FakeCloud::StoredFile;
using StoredFolder = FakeCloud::StoredFolder;
using StoredShare = FakeCloud::StoredShare;
using StoredTransfer = FakeCloud::StoredTransfer;

namespace {

// 10 × 2^30 = 10737418240 bytes. The shift is done in 64 bits because the result does not fit in a
// 32-bit int.
constexpr std::uint64_t kDefaultQuota = std::uint64_t{10} << 30;

Reply ok_json(const OrderedJson& body) { return Reply::json(200, body.dump()); }
Reply ok() { return ok_json(OrderedJson{{"ok", true}}); }

// A path parameter with its percent-encoding undone; nothing when malformed.
std::optional<std::string> decoded_param(const Request& req, std::string_view name) {
  auto raw = req.param(name);
  if (!raw) return std::nullopt;
  // "a%20b" becomes "a b", while a broken escape such as "%zz" gives nothing, which the handlers
  // answer with 404 as for an unknown id.
  auto pct = boost::urls::make_pct_string_view(*raw);
  if (!pct) return std::nullopt;
  return pct->decode();
}

// Changes the letters A to Z alone. The bytes of multi-byte UTF-8 characters lie outside that
// range, so they pass through unharmed, but accented letters are not folded.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An empty text counts as blank too, because nothing is found in it.
bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

OrderedJson or_null(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

OrderedJson folder_json(const StoredFolder& folder) {
  OrderedJson out;
  out["id"] = folder.id;
  out["name"] = folder.name;
  out["parent_id"] = or_null(folder.parent_id);
  out["created_at"] = folder.created_at;
  return out;
}

// The owner and the trash state are not part of the object; the trash listing adds the deletion
// time itself.
OrderedJson file_json(const StoredFile& file) {
  OrderedJson out;
  out["id"] = file.id;
  out["name"] = file.name;
  out["folder_id"] = or_null(file.folder_id);
  out["size_bytes"] = file.size;
  out["sha256"] = file.sha256;
  out["created_at"] = file.created_at;
  return out;
}

// All locked helpers expect impl.mu to be held.
StoredFolder* folder_locked(FakeCloud::Impl& impl, const std::string& id,
                            const std::string& account_id) {
  // A folder of another account is treated as missing, so the caller's 404 does not reveal that
  // the id exists.
  auto it = impl.folders.find(id);
  if (it == impl.folders.end() || it->second.account_id != account_id) return nullptr;
  return &it->second;
}

// A complete file of the account, in the trash or not.
StoredFile* file_locked(FakeCloud::Impl& impl, const std::string& id,
                        const std::string& account_id) {
  // A file whose upload is not finished is treated as missing. Trashed files are returned, so
  // handlers that must not touch those test trashed_locked as well.
  auto it = impl.files.find(id);
  if (it == impl.files.end() || it->second.account_id != account_id || !it->second.complete)
    return nullptr;
  return &it->second;
}

bool trashed_locked(const FakeCloud::Impl& impl, const std::string& file_id) {
  // An entry in the trash is what makes a file trashed. Its record stays among the files and keeps
  // its folder id, which is where a restore puts it back.
  return impl.trash.contains(file_id);
}

// Whether another of the account's folders in `parent_id` has the name.
bool folder_name_taken_locked(const FakeCloud::Impl& impl, const std::string& account_id,
                              const std::optional<std::string>& parent_id,
                              std::string_view name) {
  // Two empty parents compare equal, so folders at the top of the drive compete with each other
  // for names. Case matters: "Notes" and "notes" can stand side by side.
  return std::ranges::any_of(impl.folders, [&](const auto& entry) {
    const StoredFolder& folder = entry.second;
    return folder.account_id == account_id && folder.parent_id == parent_id &&
           folder.name == name;
  });
}

// Whether `folder_id` is `root` or lies below it.
bool within_locked(FakeCloud::Impl& impl, std::optional<std::string> folder_id,
                   const std::optional<std::string>& root) {
  // No root stands for the top of the drive, which contains everything.
  if (!root) return true;
  // Climbs from the folder to its parents. With a > b > c and root a, a start at c meets c, b,
  // then a and gives true. An item at the top has no folder, so the loop does not run and the
  // answer is false. The limit ends the walk if the parent links form a circle.
  for (int depth = 0; folder_id && depth < 1000; ++depth) {
    if (*folder_id == *root) return true;
    auto it = impl.folders.find(*folder_id);
    if (it == impl.folders.end()) return false;
    folder_id = it->second.parent_id;
  }
  return false;
}

OrderedJson breadcrumbs_locked(FakeCloud::Impl& impl, std::optional<std::string> folder_id) {
  // Collected from the folder upwards and then reversed: for a > b > c the list is first c, b, a
  // and is returned as a, b, c. The top of the drive gives an empty array, and a missing parent
  // ends the trail early.
  std::vector<OrderedJson> trail;
  for (int depth = 0; folder_id && depth < 1000; ++depth) {
    auto it = impl.folders.find(*folder_id);
    if (it == impl.folders.end()) break;
    trail.push_back(OrderedJson{{"id", it->second.id}, {"name", it->second.name}});
    folder_id = it->second.parent_id;
  }
  std::reverse(trail.begin(), trail.end());
  return OrderedJson(trail);
}

// The folder and everything below it, deepest first.
std::vector<std::string> subtree_locked(FakeCloud::Impl& impl, const std::string& root) {
  // Each id is added after all its children, so the root comes last and a folder is not removed
  // while its sub-folders still exist. The ids are copies, which lets the caller erase the folders
  // while walking the list.
  std::vector<std::string> order;
  std::function<void(const std::string&)> visit = [&](const std::string& id) {
    for (const auto& [child_id, child] : impl.folders)
      if (child.parent_id == id) visit(child_id);
    order.push_back(id);
  };
  visit(root);
  return order;
}

OrderedJson transfer_record_locked(FakeCloud::Impl& impl, const StoredTransfer& transfer) {
  const StoredFile* file = nullptr;
  // The file may have been purged since the transfer; the record is then still listed, with an
  // empty name, size 0 and status "pending". Completeness is not required here, so a file still
  // being uploaded shows its name.
  if (auto it = impl.files.find(transfer.file_id); it != impl.files.end()) file = &it->second;
  auto device_name = [&](const std::string& device_id) {
    // The name is read from the account's current device list, so a renamed device appears under
    // its new name. An empty or unknown id gives null.
    const auto* device =
        device_id.empty() ? nullptr : impl.device_locked(transfer.account_id, device_id);
    return device ? OrderedJson(device->name) : OrderedJson(nullptr);
  };
  OrderedJson deliveries = OrderedJson::array();
  for (const auto& delivery : transfer.deliveries) {
    deliveries.push_back(OrderedJson{{"device_id", delivery.device_id},
                                     {"device_name", device_name(delivery.device_id)},
                                     {"state", delivery.state}});
  }
  OrderedJson out;
  out["id"] = transfer.id;
  out["file_name"] = file ? file->name : std::string();
  out["size_bytes"] = file ? static_cast<std::int64_t>(file->size) : 0;
  out["sha256"] = file ? file->sha256 : std::string();
  out["file_status"] = file && file->complete ? "archived" : "pending";
  out["path_kind"] = transfer.path_kind;
  out["sender_device_name"] = device_name(transfer.sender_device_id);
  out["deliveries"] = std::move(deliveries);
  out["created_at"] = transfer.created_at;
  return out;
}

}  // namespace

// Each handler authorizes first, before it takes the lock, because authorize takes the same lock
// itself. Bodies are checked before locking, and existence and name clashes after it.
void register_drive_routes(FakeCloud::Impl& impl) {
  Router& r = impl.builtin;

  // A folder's content (the top of the drive without folder_id), or with q the
  // files and folders below it whose names hold q, letter case aside.
  r.add("GET", "/api/v1/cloud", [&impl](const Request& req) {
    auto session = impl.authorize(req);
    if (!session) return unauthorized();
    std::optional<std::string> folder_id = req.query_param("folder_id");
    // An empty folder_id in the query means the top of the drive, just like a missing one.
    if (folder_id && folder_id->empty()) folder_id.reset();
    std::optional<std::string> q = req.query_param("q");
    std::lock_guard lock(impl.mu);
    // Without this check an unknown folder, or one of another account, would look like an existing
    // empty folder.
    if (folder_id && !folder_locked(impl, *folder_id, session->account_id))
      return Reply::error(404, "文件夹不存在");
    // The presence of q decides the mode, not its content. With an empty q the needle is found in
    // every name, so everything below the folder is listed.
    const std::string needle = q ? lower_ascii(*q) : std::string();
    // Without q an item must lie directly in the folder, with two empty values matching at the
    // top. With q any depth will do: in a > b > x.txt, a search for "X" from a finds the file,
    // while the plain listing of a shows b alone.
    auto shown = [&](const std::string& name, const std::optional<std::string>& parent) {
      if (!q) return parent == folder_id;
      return within_locked(impl, parent, folder_id) &&
             lower_ascii(name).find(needle) != std::string::npos;
    };
    OrderedJson folders = OrderedJson::array();
    for (const auto& [id, folder] : impl.folders)
      if (folder.account_id == session->account_id && shown(folder.name, folder.parent_id))
        folders.push_back(folder_json(folder));
    OrderedJson files = OrderedJson::array();
    // Unfinished uploads and trashed files are hidden from both the listing and the search.
    for (const auto& [id, file] : impl.files)
      if (file.account_id == session->account_id && file.complete && !trashed_locked(impl, id) &&
          shown(file.name, file.folder_id))
        files.push_back(file_json(file));
    OrderedJson out;
    out["folders"] = std::move(folders);
    out["files"] = std::move(files);
    out["breadcrumbs"] = breadcrumbs_locked(impl, folder_id);
    return ok_json(out);
  });

  r.add("POST", "/api/v1/cloud/folders", [&impl](const Request& req) {
    auto session = impl.authorize(req);
    if (!session) return unauthorized();
    auto body = json_object_body(req);
    if (!body) return Reply::error(400, "请求内容必须是 JSON 对象");
    auto name = body->find("name");
    auto parent = body->find("parent_id");
    if (name == body->end() || !name->is_string() || is_blank(name->get<std::string>()))
      return Reply::error(400, "文件夹名称不能为空");
    if (name->get<std::string>().find('/') != std::string::npos)
      return Reply::error(400, "文件夹名称不能包含“/”");
    // The member must be sent even for the top of the drive, where it is null; leaving it out is
    // an error.
    if (parent == body->end() || !(parent->is_null() || parent->is_string()))
      return Reply::error(400, "parent_id 必须是字符串或 null");
    StoredFolder folder{new_uuid(), session->account_id, name->get<std::string>(), std::nullopt,
                        now_rfc3339()};
    if (parent->is_string()) folder.parent_id = parent->get<std::string>();
    // Held from the parent check to the insertion, so the parent cannot be deleted in between and
    // two equal requests cannot both find the name free.
    std::lock_guard lock(impl.mu);
    if (folder.parent_id && !folder_locked(impl, *folder.parent_id, session->account_id))
      return Reply::error(404, "上级文件夹不存在");
    if (folder_name_taken_locked(impl, folder.account_id, folder.parent_id, folder.name))
      return Reply::error(409, "已存在同名文件夹");
    // The id can still be read for the map's key, because std::move is a mere cast and the members
    // are moved later, in the assignment.
    auto& stored = impl.folders[folder.id] = std::move(folder);
    impl.save_folder_locked(stored);
    return ok_json(folder_json(stored));
  });

  // Removes the folder with its sub-folders; their files go to the trash.
  r.add("DELETE", "/api/v1/cloud/folders/{id}", [&impl](const Request& req) {
    auto session = impl.authorize(req);
    if (!session) return unauthorized();
    auto id = decoded_param(req, "id");
    std::lock_guard lock(impl.mu);
    if (!id || !folder_locked(impl, *id, session->account_id))
      return Reply::error(404, "文件夹不存在");
    // The list is complete before the loop starts, so removing folders does not disturb the walk.
    for (const auto& folder_id : subtree_locked(impl, *id)) {
      // The files keep the id of the removed folder; the restore route notices that it is gone and
      // uses the top of the drive. Files already in the trash are skipped and keep their earlier
      // deletion time.
      for (const auto& [file_id, file] : impl.files)
        if (file.account_id == session->account_id && file.folder_id == folder_id &&
            !trashed_locked(impl, file_id)) {
          // Has to come before the save, which reads the deletion time from the trash.
          impl.trash.emplace(file_id, now_rfc3339());
          impl.save_file_locked(file);
        }
      impl.forget_folder_locked(folder_id);
    }
    return ok();
  });

  r.add("GET", "/api/v1/files/{id}", [&impl](const Request& req) {
    auto session = impl.authorize(req);
    if (!session) return unauthorized();
    auto id = decoded_param(req, "id");
    std::lock_guard lock(impl.mu);
    // A trashed file is still answered here, with nothing in the reply to mark it.
    auto* file = id ? file_locked(impl, *id, session->account_id) : nullptr;
    if (!file) return Reply::error(404, "文件不存在");
    return ok_json(file_json(*file));
  });

  // Renames the file and moves it; a null value leaves that part as it is.
  r.add("PATCH", "/api/v1/files/{id}", [&impl](const Request& req) {
    auto session = impl.authorize(req);
    if (!session) return unauthorized();
    auto id = decoded_param(req, "id");
    auto body = json_object_body(req);
    if (!body) return Reply::error(400, "请求内容必须是 JSON 对象");
    auto name = body->find("name");
    auto folder = body->find("folder_id");
    // A missing or null name keeps the old one, a string that is not blank replaces it, and
    // anything else is refused. The same three cases apply to folder_id, where an empty string is
    // looked up as an id and ends in 404.
    if (name != body->end() && !name->is_null() &&
        !(name->is_string() && !is_blank(name->get<std::string>())))
      return Reply::error(400, "文件名不能为空");
    if (name != body->end() && name->is_string() &&
        name->get<std::string>().find('/') != std::string::npos)
      return Reply::error(400, "文件名不能包含“/”");
    if (folder != body->end() && !folder->is_null() && !folder->is_string())
      return Reply::error(400, "folder_id 必须是字符串或 null");
    std::lock_guard lock(impl.mu);
    auto* file = id ? file_locked(impl, *id, session->account_id) : nullptr;
    if (!file || trashed_locked(impl, file->id)) return Reply::error(404, "文件不存在");
    // The new place and name are worked out first and written at the end, so a refusal leaves the
    // file as it was.
    std::optional<std::string> target_folder = file->folder_id;
    if (folder != body->end() && folder->is_string()) {
      target_folder = folder->get<std::string>();
      if (!folder_locked(impl, *target_folder, session->account_id))
        return Reply::error(404, "文件夹不存在");
    }
    std::string target_name =
        name != body->end() && name->is_string() ? name->get<std::string>() : file->name;
    // The clash is tested for the final pair of folder and name. Moving "a.txt" to another folder
    // as "b.txt" fails just when a "b.txt" is there, even if an "a.txt" is too. The file itself is
    // excepted, so a request that changes nothing succeeds.
    if (impl.file_named_locked(file->account_id, target_folder, target_name, file->id))
      return file_name_taken();
    file->folder_id = std::move(target_folder);
    file->name = std::move(target_name);
    impl.save_file_locked(*file);
    return ok_json(file_json(*file));
  });

  r.add("DELETE", "/api/v1/files/{id}", [&impl](const Request& req) {
    auto session = impl.authorize(req);
    if (!session) return unauthorized();
    auto id = decoded_param(req, "id");
    std::lock_guard lock(impl.mu);
    auto* file = id ? file_locked(impl, *id, session->account_id) : nullptr;
    if (!file || trashed_locked(impl, file->id)) return Reply::error(404, "文件不存在");
    // Only marks the file. Its share links and content stay until the purge, but its name becomes
    // free at once, since file_named_locked passes over trashed files.
    impl.trash.emplace(file->id, now_rfc3339());
    impl.save_file_locked(*file);
    return ok();
  });

  // Back out of the trash; into the top of the drive when its folder is gone.
  // Refused, the file staying in the trash, when a file of its name is already
  // where it would go back to.
  r.add("POST", "/api/v1/files/{id}/restore", [&impl](const Request& req) {
    auto session = impl.authorize(req);
    if (!session) return unauthorized();
    auto id = decoded_param(req, "id");
    std::lock_guard lock(impl.mu);
    auto* file = id ? file_locked(impl, *id, session->account_id) : nullptr;
    if (!file) return Reply::error(404, "文件不存在");
    if (!trashed_locked(impl, file->id)) return Reply::error(409, "文件不在回收站中");
    // Starts from the folder the file was deleted from, which may have been removed in the
    // meantime.
    std::optional<std::string> target_folder = file->folder_id;
    if (target_folder && !folder_locked(impl, *target_folder, session->account_id))
      target_folder.reset();
    // Tested against the place found above and before anything changes. A clash is possible
    // because a new file may have taken the name while this one was in the trash.
    if (impl.file_named_locked(file->account_id, target_folder, file->name, file->id))
      return file_name_taken();
    // Must precede the save, or the record would still carry the deletion time.
    impl.trash.erase(file->id);
    file->folder_id = std::move(target_folder);
    impl.save_file_locked(*file);
    return ok();
  });

  // Removes a file of the trash for good, with its share links.
  r.add("POST", "/api/v1/files/{id}/purge", [&impl](const Request& req) {
    auto session = impl.authorize(req);
    if (!session) return unauthorized();
    auto id = decoded_param(req, "id");
    std::lock_guard lock(impl.mu);
    auto* file = id ? file_locked(impl, *id, session->account_id) : nullptr;
    if (!file) return Reply::error(404, "文件不存在");
    // A file has to be trashed before it can be purged, so a single request cannot destroy one
    // that is still in use.
    if (!trashed_locked(impl, file->id)) return Reply::error(409, "文件不在回收站中");
    // Passes the handler's own copy of the id, not file->id: the file is moved out and erased
    // inside, while the id is needed there until the end.
    impl.forget_file_locked(*id);
    return ok();
  });

  r.add("GET", "/api/v1/cloud/trash", [&impl](const Request& req) {
    auto session = impl.authorize(req);
    if (!session) return unauthorized();
    std::lock_guard lock(impl.mu);
    OrderedJson list = OrderedJson::array();
    for (const auto& [file_id, deleted_at] : impl.trash) {
      // The trash is shared by all accounts, so the lookup also filters out what belongs to
      // others.
      auto* file = file_locked(impl, file_id, session->account_id);
      if (!file) continue;
      OrderedJson item = file_json(*file);
      item["deleted_at"] = deleted_at;
      list.push_back(std::move(item));
    }
    return ok_json(list);
  });

  // Bytes held by the account's complete files, the trash included.
  r.add("GET", "/api/v1/usage", [&impl](const Request& req) {
    auto session = impl.authorize(req);
    if (!session) return unauthorized();
    std::lock_guard lock(impl.mu);
    // Counts file by file: two files with the same content count twice, even though their hash is
    // the same.
    std::uint64_t used = 0;
    for (const auto& [id, file] : impl.files)
      if (file.account_id == session->account_id && file.complete) used += file.size;
    auto quota = impl.quotas.find(session->account_id);
    OrderedJson out;
    out["used"] = used;
    out["quota"] = quota == impl.quotas.end() ? kDefaultQuota : quota->second;
    return ok_json(out);
  });

  r.add("POST", "/api/v1/shares", [&impl](const Request& req) {
    auto session = impl.authorize(req);
    if (!session) return unauthorized();
    auto body = json_object_body(req);
    if (!body) return Reply::error(400, "请求内容必须是 JSON 对象");
    auto file_id = body->find("file_id");
    auto hours = body->find("expires_hours");
    if (file_id == body->end() || !file_id->is_string())
      return Reply::error(400, "缺少文件编号 file_id");
    // Fractions such as 1.5 are refused. A null leaves the limit empty, which is returned to the
    // client as null.
    if (hours == body->end() || !(hours->is_null() || hours->is_number_integer()))
      return Reply::error(400, "expires_hours 必须是整数或 null");
    std::optional<std::int64_t> expires;
    if (!hours->is_null()) {
      // The limit is 24 × 365 × 100 = 876000 hours, a hundred years of 365 days. Large values are
      // tested as unsigned first, because one above the signed 64-bit range, such as 2^63, would
      // turn negative in the conversion and be reported as not positive.
      if (hours->is_number_unsigned() && hours->get<std::uint64_t>() > 24 * 365 * 100)
        return Reply::error(400, "有效期过长");
      expires = hours->get<std::int64_t>();
      if (*expires <= 0) return Reply::error(400, "有效期必须为正数");
      if (*expires > 24 * 365 * 100) return Reply::error(400, "有效期过长");
    }
    std::lock_guard lock(impl.mu);
    auto* file = file_locked(impl, file_id->get<std::string>(), session->account_id);
    if (!file || trashed_locked(impl, file->id)) return Reply::error(404, "文件不存在");
    // The code is the first 12 hex digits of a random token, 48 random bits, which keeps the link
    // short.
    StoredShare share{new_uuid(), session->account_id, file->id, random_token().substr(0, 12),
                      expires,    now_rfc3339()};
    auto& stored = impl.shares[share.id] = std::move(share);
    impl.save_share_locked(stored);
    OrderedJson out;
    out["id"] = stored.id;
    out["code"] = stored.code;
    out["file_id"] = stored.file_id;
    out["expires_hours"] =
        stored.expires_hours ? OrderedJson(*stored.expires_hours) : OrderedJson(nullptr);
    out["created_at"] = stored.created_at;
    return ok_json(out);
  });

  r.add("DELETE", "/api/v1/shares/{id}", [&impl](const Request& req) {
    auto session = impl.authorize(req);
    if (!session) return unauthorized();
    auto id = decoded_param(req, "id");
    std::lock_guard lock(impl.mu);
    // A malformed id is mapped to the end of the map, so it gets the same 404 as an unknown share
    // or one of another account.
    auto it = id ? impl.shares.find(*id) : impl.shares.end();
    if (it == impl.shares.end() || it->second.account_id != session->account_id)
      return Reply::error(404, "分享不存在");
    impl.forget_share_locked(it->first);
    return ok();
  });

  // The transfer history of the caller's device, newest first: "received" holds
  // the transfers with a delivery to it, "sent" those it made.
  r.add("GET", "/api/v1/transfers", [&impl](const Request& req) {
    auto session = impl.authorize(req);
    if (!session) return unauthorized();
    auto direction = req.query_param("direction");
    // A missing parameter equals neither word, so it is refused along with any other value.
    if (direction != "received" && direction != "sent")
      return Reply::error(400, "direction 必须是 received 或 sent");
    std::lock_guard lock(impl.mu);
    const bool received = direction == "received";
    auto listed = [&](const StoredTransfer& transfer) {
      if (transfer.account_id != session->account_id) return false;
      if (!received) return transfer.sender_device_id == session->device_id;
      // A session without a device has received nothing; the test keeps its empty id from matching
      // a delivery with an empty device id.
      return !session->device_id.empty() &&
             std::any_of(transfer.deliveries.begin(), transfer.deliveries.end(),
                         [&](const auto& d) { return d.device_id == session->device_id; });
    };
    // Holds pointers into the map instead of copies. They stay valid because the lock is kept
    // until the answer is built.
    std::vector<const StoredTransfer*> list;
    for (const auto& [id, transfer] : impl.transfers)
      if (listed(transfer)) list.push_back(&transfer);
    // Sorted by sequence number and not by date: timestamps in the form of now_rfc3339 have whole
    // seconds and could not order two transfers made within one.
    std::sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->seq > b->seq; });
    OrderedJson out = OrderedJson::array();
    for (const auto* transfer : list) out.push_back(transfer_record_locked(impl, *transfer));
    return ok_json(out);
  });
}

Reply file_name_taken() { return Reply::error(409, "已存在同名文件"); }

// Says which file blocks a name in a folder, an empty folder id meaning the top of the drive.
// Unfinished and trashed files block nothing. The exception lets a file keep its own name when it
// is renamed, moved or restored. Names are compared exactly, letter case included.
const StoredFile* FakeCloud::Impl::file_named_locked(const std::string& account_id,
                                                     const std::optional<std::string>& folder_id,
                                                     std::string_view name,
                                                     std::string_view except_id) const {
  for (const auto& [id, file] : files)
    if (id != except_id && file.account_id == account_id && file.complete &&
        !trashed_locked(*this, id) && file.folder_id == folder_id && file.name == name)
      return &file;
  return nullptr;
}

// ---- FakeCloud

std::string FakeCloud::add_folder(const std::string& account_id, std::string name,
                                  std::optional<std::string> parent_id) {
  // The arguments are taken as they are. Unlike the route, this does not check the account, the
  // parent or a name clash, so the caller must pass ids that exist.
  StoredFolder folder{new_uuid(), account_id, std::move(name), std::move(parent_id), now_rfc3339()};
  // Copied now because the folder, with its id, is moved into the map below. The save comes before
  // that move for the same reason.
  std::string id = folder.id;
  std::lock_guard lock(impl_->mu);
  impl_->save_folder_locked(folder);
  impl_->folders.emplace(id, std::move(folder));
  return id;
}

std::optional<FakeCloud::StoredFolder> FakeCloud::folder(std::string_view id) const {
  std::lock_guard lock(impl_->mu);
  return find_copy(impl_->folders, id);
}

bool FakeCloud::in_trash(std::string_view file_id) const {
  std::lock_guard lock(impl_->mu);
  // An unknown id gives false, just like a file that is not trashed.
  return impl_->trash.contains(std::string(file_id));
}

std::vector<FakeCloud::StoredShare> FakeCloud::shares() const {
  std::lock_guard lock(impl_->mu);
  return values_of(impl_->shares);
}

void FakeCloud::set_quota(const std::string& account_id, std::uint64_t bytes) {
  std::lock_guard lock(impl_->mu);
  // Replaces the default quota for this account in the usage route's next answer; the account's
  // existence is not checked.
  impl_->quotas[account_id] = bytes;
  if (impl_->records) impl_->records->save_quota(account_id, bytes);
}

}  // namespace parlaneo::fake_cloud
