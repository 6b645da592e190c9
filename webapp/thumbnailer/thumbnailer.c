/* Makes one thumbnail of the image read from standard input, for the web application:
 *
 *   thumbnailer SIZE OUTPUT [KEY VALUE]...
 *
 * The image is decoded at reduced size where its format allows (JPEG: libjpeg's DCT scaling,
 * asked for through the loader's size-prepared signal), turned as its EXIF orientation says,
 * scaled to fit SIZE x SIZE (never enlarged) and written to OUTPUT as PNG with the given
 * tEXt chunks. OUTPUT is created 0600; the caller renames it into place.
 * Exit status: 0 written, 3 not an image this machine can decode, 2 anything else. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

static void on_size_prepared(GdkPixbufLoader *loader, int width, int height, gpointer data) {
  int size = GPOINTER_TO_INT(data);
  if (width <= size && height <= size) return;
  /* Fits the longer side; the loader then decodes at the nearest larger DCT scale. */
  double scale = (double)size / (width > height ? width : height);
  int w = (int)(width * scale + 0.5), h = (int)(height * scale + 0.5);
  gdk_pixbuf_loader_set_size(loader, w > 0 ? w : 1, h > 0 ? h : 1);
}

int main(int argc, char **argv) {
  if (argc < 3 || (argc - 3) % 2 != 0) {
    fprintf(stderr, "usage: thumbnailer SIZE OUTPUT [KEY VALUE]...\n");
    return 2;
  }
  int size = atoi(argv[1]);
  if (size < 1 || size > 4096) {
    fprintf(stderr, "thumbnailer: bad size %s\n", argv[1]);
    return 2;
  }
  umask(077);

  GError *error = NULL;
  GdkPixbufLoader *loader = gdk_pixbuf_loader_new();
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), GINT_TO_POINTER(size));
  static guchar buf[256 * 1024];
  gboolean ok = TRUE;
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fprintf(stderr, "thumbnailer: read: %s\n", strerror(errno));
      return 2;
    }
    if (n == 0) break;
    if (!gdk_pixbuf_loader_write(loader, buf, (gsize)n, &error)) {
      ok = FALSE;
      break;
    }
  }
  if (ok) ok = gdk_pixbuf_loader_close(loader, &error);
  else gdk_pixbuf_loader_close(loader, NULL);
  GdkPixbuf *decoded = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : NULL;
  if (!decoded) {
    fprintf(stderr, "thumbnailer: cannot decode: %s\n", error ? error->message : "no image");
    return 3;
  }
  GdkPixbuf *turned = gdk_pixbuf_apply_embedded_orientation(decoded);
  int w = gdk_pixbuf_get_width(turned), h = gdk_pixbuf_get_height(turned);
  GdkPixbuf *out = turned;
  if (w > size || h > size) {
    double scale = (double)size / (w > h ? w : h);
    int tw = (int)(w * scale + 0.5), th = (int)(h * scale + 0.5);
    out = gdk_pixbuf_scale_simple(turned, tw > 0 ? tw : 1, th > 0 ? th : 1, GDK_INTERP_BILINEAR);
  }

  int pairs = (argc - 3) / 2;
  char **keys = g_new0(char *, pairs + 1);
  char **values = g_new0(char *, pairs + 1);
  int k = 0;
  for (int i = 0; i < pairs; i++, k++) {
    keys[k] = g_strconcat("tEXt::", argv[3 + 2 * i], NULL);
    values[k] = g_strdup(argv[4 + 2 * i]);
  }
  if (!gdk_pixbuf_savev(out, argv[2], "png", keys, values, &error)) {
    fprintf(stderr, "thumbnailer: cannot write %s: %s\n", argv[2], error->message);
    unlink(argv[2]);
    return 2;
  }
  printf("%d %d\n", gdk_pixbuf_get_width(out), gdk_pixbuf_get_height(out));
  return 0;
}
