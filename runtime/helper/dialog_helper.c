/* The dialog helper: shows one open panel, save panel or login alert with GTK 3 and writes the
   user's answer to its standard output, so that no toolkit ever loads into the runtime's process.

   Usage: zv-dialog-helper open|save|login. The whole request is read from standard input (to its
   end) before anything shows. Little-endian throughout.
   - Request: u32 parent X window (0: none), then strings, each a u32 length and its bytes: the
     panels one, the start folder; the login alert four, its title, informative text, placeholder
     and prefilled text.
   - Answer: u8 status (0 OK, 1 cancelled), u32 length, then the bytes: the chosen file's absolute
     path, or the login field's text as typed. Cancel, Escape or closing the dialog: status 1 and
     length 0.
   - Exit status: 0 once the answer is written; 1 when the display cannot be opened or the answer
     cannot be written; 2 for an unknown mode, or a request that ends early, has bytes left over
     or does not fit in memory. Nothing is shown and no answer written then: the runtime reads a
     missing answer as a cancel.
   The panels' windows are titled "Open File" and "Save File", the login alert's its title. The
   dialog is transient for the parent, but not modal: the parent keeps receiving input. */
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(__SANITIZE_ADDRESS__)
/* The toolkit's font and GL libraries keep what they allocate until the process ends. */
const char* __lsan_default_suppressions(void) {
  return "leak:libfontconfig.so\n"
         "leak:libGLX_mesa.so\n";
}
#endif

enum Mode { Mode_OPEN, Mode_SAVE, Mode_LOGIN };

enum { kMaxStrings = 4 };

typedef struct {
  const unsigned char* bytes;
  size_t length;
} Bytes;

typedef struct {
  uint32_t parent;
  Bytes strings[kMaxStrings];
} Request;

typedef struct {
  int ok;
  char* text; /* g_malloc'd; only when ok */
  size_t length;
} Answer;

static int ModeOf(const char* name, enum Mode* mode) {
  static const char* const names[] = {"open", "save", "login"};
  for (int i = 0; i < 3; i++) {
    if (strcmp(name, names[i]) == 0) {
      *mode = (enum Mode)i;
      return 1;
    }
  }
  return 0;
}

/* Standard input to its end; 0 when it does not fit in memory. */
static int ReadAll(FILE* in, unsigned char** bytes, size_t* length) {
  size_t capacity = 4096, used = 0;
  unsigned char* buffer = malloc(capacity);
  if (!buffer) return 0;
  for (;;) {
    if (used == capacity) {
      unsigned char* grown = capacity <= SIZE_MAX / 2 ? realloc(buffer, capacity * 2) : NULL;
      if (!grown) {
        free(buffer);
        return 0;
      }
      buffer = grown;
      capacity *= 2;
    }
    size_t n = fread(buffer + used, 1, capacity - used, in);
    used += n;
    if (n == 0) break;
  }
  *bytes = buffer;
  *length = used;
  return 1;
}

static int TakeU32(const unsigned char** at, const unsigned char* end, uint32_t* value) {
  if ((size_t)(end - *at) < 4) return 0;
  const unsigned char* b = *at;
  *value = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
  *at += 4;
  return 1;
}

/* The parent and exactly count strings, nothing after them. The strings point into bytes. */
static int ParseRequest(const unsigned char* bytes, size_t length, int count, Request* request) {
  const unsigned char *at = bytes, *end = bytes + length;
  if (!TakeU32(&at, end, &request->parent)) return 0;
  for (int i = 0; i < count; i++) {
    uint32_t size;
    if (!TakeU32(&at, end, &size) || (size_t)(end - at) < size) return 0;
    request->strings[i].bytes = at;
    request->strings[i].length = size;
    at += size;
  }
  return at == end;
}

/* Text for a label or field. The toolkit assumes UTF-8 and stops at a NUL byte: an invalid
   sequence or a NUL shows as a replacement character instead. */
static char* Text(Bytes s) {
  return g_utf8_make_valid((const char*)s.bytes, (gssize)s.length);
}

static void OnResponse(GtkDialog* dialog, gint response, gpointer data) {
  (void)dialog;
  *(gint*)data = response;
  gtk_main_quit();
}

/* Transient for the parent, which also has the window manager centre it there: only the window
   manager sees the size the file chooser settles on while it maps, and it keeps the dialog on
   screen. A parent that is gone by now must only leave the dialog unattached: its X errors are
   trapped and ignored. The parent's GdkWindow is never released: the dialog refers to it until
   the process ends, and releasing a foreign window must never touch the guest's window. */
static void AttachToParent(GtkWidget* dialog, uint32_t parentXID) {
  GdkDisplay* display = gtk_widget_get_display(dialog);
  gdk_x11_display_error_trap_push(display);
  GdkWindow* parent = gdk_x11_window_foreign_new_for_display(display, (Window)parentXID);
  if (parent) gdk_window_set_transient_for(gtk_widget_get_window(dialog), parent);
  gdk_x11_display_error_trap_pop_ignored(display);
}

/* Shows the dialog until it gives a response, which it returns. Not gtk_dialog_run: that makes
   the dialog modal. */
static gint Run(GtkWidget* dialog, uint32_t parentXID) {
  gint response = GTK_RESPONSE_NONE;
  g_signal_connect(dialog, "response", G_CALLBACK(OnResponse), &response);
  /* Escape or the window manager's close button: the dialog answers with a response and would
     then destroy itself, before its answer is read. */
  g_signal_connect(dialog, "delete-event", G_CALLBACK(gtk_true), NULL);
  gtk_widget_realize(dialog);
  if (parentXID) AttachToParent(dialog, parentXID);
  gtk_window_present(GTK_WINDOW(dialog));
  gtk_main();
  return response;
}

static Answer FilePanel(enum Mode mode, const Request* request) {
  int save = mode == Mode_SAVE;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      save ? "Save File" : "Open File", NULL,
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
      GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, NULL);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  /* A file name, not text: its bytes as they are. */
  char* folder = g_strndup((const char*)request->strings[0].bytes, request->strings[0].length);
  if (folder[0]) gtk_file_chooser_set_current_folder(chooser, folder);
  g_free(folder);

  Answer answer = {0, NULL, 0};
  if (Run(dialog, request->parent) == GTK_RESPONSE_ACCEPT) {
    answer.text = gtk_file_chooser_get_filename(chooser);
    answer.ok = answer.text != NULL;
    answer.length = answer.text ? strlen(answer.text) : 0;
  }
  gtk_widget_destroy(dialog);
  return answer;
}

static Answer LoginAlert(const Request* request) {
  char* title = Text(request->strings[0]);
  char* informative = Text(request->strings[1]);
  char* placeholder = Text(request->strings[2]);
  char* prefill = Text(request->strings[3]);
  GtkWidget* dialog =
      gtk_message_dialog_new(NULL, 0, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", title);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", informative);
  gtk_window_set_title(GTK_WINDOW(dialog), title);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

  GtkWidget* entry = gtk_entry_new();
  gtk_widget_set_size_request(entry, 320, 24);
  gtk_entry_set_placeholder_text(GTK_ENTRY(entry), placeholder);
  gtk_entry_set_text(GTK_ENTRY(entry), prefill);
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  gtk_box_pack_end(GTK_BOX(area), entry, FALSE, FALSE, 0);
  gtk_widget_show(entry);
  gtk_widget_grab_focus(entry);

  Answer answer = {0, NULL, 0};
  if (Run(dialog, request->parent) == GTK_RESPONSE_OK) {
    answer.text = g_strdup(gtk_entry_get_text(GTK_ENTRY(entry)));
    answer.ok = 1;
    answer.length = strlen(answer.text);
  }
  gtk_widget_destroy(dialog);
  g_free(title);
  g_free(informative);
  g_free(placeholder);
  g_free(prefill);
  return answer;
}

static int WriteAnswer(FILE* out, const Answer* answer) {
  uint32_t length = answer->ok ? (uint32_t)answer->length : 0;
  unsigned char header[5] = {answer->ok ? 0 : 1, (unsigned char)length,
                             (unsigned char)(length >> 8), (unsigned char)(length >> 16),
                             (unsigned char)(length >> 24)};
  fwrite(header, 1, sizeof header, out);
  if (length) fwrite(answer->text, 1, length, out);
  return fflush(out) == 0 && !ferror(out);
}

int main(int argc, char** argv) {
  enum Mode mode;
  if (argc != 2 || !ModeOf(argv[1], &mode)) return 2;
  unsigned char* bytes;
  size_t length;
  if (!ReadAll(stdin, &bytes, &length)) return 2;
  Request request;
  memset(&request, 0, sizeof request);
  if (!ParseRequest(bytes, length, mode == Mode_LOGIN ? 4 : 1, &request)) {
    free(bytes);
    return 2;
  }
  /* X11 even in a Wayland session: the parent is an X window. No arguments for the toolkit to
     interpret: the mode is ours. */
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(NULL, NULL)) {
    free(bytes);
    return 1;
  }
  Answer answer = mode == Mode_LOGIN ? LoginAlert(&request) : FilePanel(mode, &request);
  free(bytes);
  int written = WriteAnswer(stdout, &answer);
  g_free(answer.text);
  return written ? 0 : 1;
}
