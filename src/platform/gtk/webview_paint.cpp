// WebKitGTK 2.50 under GTK 3 paints a composited frame held in shared memory
// upside down through a y-flip, and fills the clip rectangle it was given in
// the flipped coordinates. A clip that is not centred on the view's height
// (a tab view partly above the window, an expose of part of a view) gets its
// mirror image filled and the rest of it left unpainted. Such a draw goes
// through an image spanning the clip and its mirror: that clip is its own
// mirror, and only the asked-for rows of it reach the window.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>

#include "platform/gtk/gtk_backend.h"

namespace velloran::gtk {
namespace {

gboolean on_draw(GtkWidget* view, cairo_t* cr, gpointer) {
  GdkRectangle clip;
  if (!gdk_cairo_get_clip_rectangle(cr, &clip)) return FALSE;
  const int height = gtk_widget_get_allocated_height(view);
  const int mirror_y = height - clip.y - clip.height;
  if (mirror_y == clip.y) return FALSE;  // WebKit fills it right
  const int top = std::max(0, std::min(clip.y, mirror_y));
  const int bottom = std::min(height, std::max(clip.y, mirror_y) + clip.height);
  if (bottom <= top) return FALSE;
  // An image, not a surface of the window's kind: WebKit's frame is one too,
  // and an X pixmap in between costs two trips to the X server.
  const int scale = gtk_widget_get_scale_factor(view);  // the image's size is in device pixels
  cairo_surface_t* span = gdk_window_create_similar_image_surface(
      gtk_widget_get_window(view), CAIRO_FORMAT_ARGB32, clip.width * scale, (bottom - top) * scale, scale);
  cairo_t* span_cr = cairo_create(span);
  cairo_translate(span_cr, -clip.x, -top);
  GTK_WIDGET_GET_CLASS(view)->draw(view, span_cr);
  cairo_destroy(span_cr);
  cairo_set_source_surface(cr, span, clip.x, top);
  cairo_paint(cr);
  cairo_surface_destroy(span);
  return TRUE;  // drawn: WebKit's own handler is not to draw it again
}

}  // namespace

void paint_partial_clips_whole(WebKitWebView* view) {
  g_signal_connect(view, "draw", G_CALLBACK(on_draw), nullptr);
}

}  // namespace velloran::gtk
