// Thumbnails of the pictures in the drive: a PNG no larger than 256 x 256,
// made with gdk-pixbuf from the uploaded bytes of a PNG, JPEG, GIF (its first
// frame) or WebP file; anything else has none.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <boost/url/pct_string_view.hpp>
#include <memory>

#include "impl.h"

namespace parlaneo::fake_cloud {

namespace {

constexpr int kThumbEdge = 256;

// The four kinds of picture that get a thumbnail, by their first bytes.
bool looks_like_picture(std::string_view bytes) {
  return bytes.starts_with("\x89PNG\r\n\x1a\n") || bytes.starts_with("\xff\xd8\xff") ||
         bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a") ||
         (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP");
}

// How far down the loader has decoded the picture: a picture whose data stop
// early decodes without an error but never reaches its last row.
void note_rows(GdkPixbufLoader*, int, int y, int, int height, gpointer bottom) {
  *static_cast<int*>(bottom) = std::max(*static_cast<int*>(bottom), y + height);
}

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// The thumbnail as PNG bytes; empty when the bytes are no picture of the four kinds.
std::string make_thumbnail(std::string_view bytes) {
  if (!looks_like_picture(bytes)) return {};
  std::unique_ptr<GdkPixbufLoader, Unref> loader(gdk_pixbuf_loader_new());
  int bottom = 0;
  g_signal_connect(loader.get(), "area-updated", G_CALLBACK(note_rows), &bottom);
  const bool written = gdk_pixbuf_loader_write(
      loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
  GdkPixbuf* picture = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  if (picture == nullptr || bottom < gdk_pixbuf_get_height(picture)) return {};
  std::unique_ptr<GdkPixbuf, Unref> scaled;
  const int width = gdk_pixbuf_get_width(picture), height = gdk_pixbuf_get_height(picture);
  if (width > kThumbEdge || height > kThumbEdge) {
    const double scale = std::min(static_cast<double>(kThumbEdge) / width,
                                  static_cast<double>(kThumbEdge) / height);
    scaled.reset(gdk_pixbuf_scale_simple(picture, std::max(1, static_cast<int>(width * scale)),
                                         std::max(1, static_cast<int>(height * scale)),
                                         GDK_INTERP_BILINEAR));
    if (!scaled) return {};
    picture = scaled.get();
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  if (!gdk_pixbuf_save_to_buffer(picture, &buffer, &size, "png", nullptr, nullptr)) return {};
  std::string png(buffer, size);
  g_free(buffer);
  return png;
}

}  // namespace

void register_thumbnail_routes(FakeCloud::Impl& impl) {
  // The page puts the address into an image element, so the token comes in the
  // query; a bearer token does as well.
  impl.builtin.add("GET", "/api/v1/files/{id}/thumb", [&impl](const Request& req) {
    auto session = impl.authorize(req);
    if (!session) {
      if (auto token = req.query_param("token")) session = impl.session_of_token(*token);
    }
    if (!session) return unauthorized();
    const std::string raw = *req.param("id");
    auto pct = boost::urls::make_pct_string_view(raw);
    if (!pct) return Reply::error(404, "文件不存在");
    const std::string id = pct->decode();
    std::lock_guard lock(impl.mu);
    auto it = impl.files.find(id);
    if (it == impl.files.end() || it->second.account_id != session->account_id ||
        !it->second.complete)
      return Reply::error(404, "文件不存在");
    auto& thumbnail = impl.thumbnails[id];
    if (!thumbnail)
      thumbnail = std::make_shared<const std::string>(make_thumbnail(impl.content.read(it->second)));
    if (thumbnail->empty()) return Reply::error(404, "没有缩略图");
    Reply reply{200, {{"Content-Type", "image/png"}}, {}};
    reply.shared_body = thumbnail;
    return reply;
  });
}

}  // namespace parlaneo::fake_cloud
