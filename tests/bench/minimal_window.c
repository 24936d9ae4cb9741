/* The baseline of the benchmark: the smallest WebKitGTK window, a GTK 3 window holding one web
 * view that shows one small page with one script. What the application costs beyond this is
 * what it adds to the engine.
 *
 *   minimal_window start   prints the epoch milliseconds at which the page's script ran, then exits
 *   minimal_window idle    shows the page until it is killed
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char *PAGE =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>-</title></head>"
    "<body><p>Minimal window</p>"
    "<script>document.title = String(performance.timeOrigin + performance.now());</script>"
    "</body></html>";

static gboolean exit_after_script = FALSE;

static void on_title(GObject *view, GParamSpec *pspec, gpointer data) {
    (void)pspec;
    (void)data;
    const char *title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
    if (title == NULL || strcmp(title, "-") == 0 || title[0] == '\0') return;
    printf("%s\n", title);
    fflush(stdout);
    if (exit_after_script) gtk_main_quit();
}

int main(int argc, char **argv) {
    gtk_init(&argc, &argv);
    exit_after_script = argc > 1 && strcmp(argv[1], "start") == 0;
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    GtkWidget *view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), PAGE, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
