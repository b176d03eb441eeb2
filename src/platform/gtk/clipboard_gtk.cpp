// The secret clipboard on GTK 3.
#include <gtk/gtk.h>
#include <openssl/crypto.h>

#include <cstring>

#include "platform/clipboard.hpp"

namespace qv::platform {
namespace {

constexpr const char* hint_target = "x-kde-passwordManagerHint";
constexpr guint text_info = 0;
constexpr guint hint_info = 1;

// Runs `work` on the main thread (at once when called there).
void on_main(std::function<void()> work) {
  auto* heap = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

class GtkSecretClipboard final : public Clipboard {
 public:
  void write_secret(std::string text, std::function<void(Status<std::string>)> done) override {
    on_main([this, text = std::move(text), done = std::move(done)]() mutable {
      GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (board == nullptr) {
        OPENSSL_cleanse(text.data(), text.size());
        done(err(std::string("the clipboard is not available")));
        return;
      }
      GtkTargetList* list = gtk_target_list_new(nullptr, 0);
      gtk_target_list_add_text_targets(list, text_info);
      gtk_target_list_add(list, gdk_atom_intern_static_string(hint_target), 0, hint_info);
      gint count = 0;
      GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
      gtk_target_list_unref(list);
      auto* offer = new Offer{this, std::move(text)};
      // A later offer replaces ours: GTK calls clear_offer for the old one
      // first, so `owned_` only ever names the offer on the clipboard.
      const gboolean set = gtk_clipboard_set_with_data(board, targets, static_cast<guint>(count), &serve_offer,
                                                       &clear_offer, offer);
      gtk_target_table_free(targets, count);
      if (!set) {
        wipe(offer);
        done(err(std::string("the clipboard could not be written")));
        return;
      }
      owned_ = offer;
      done(ok_unit);
    });
  }

  void read_text(std::function<void(std::optional<std::string>)> done) override {
    on_main([this, done = std::move(done)]() mutable {
      // While the offer is ours the clipboard holds exactly its text; asking
      // the display for it would fail on Wayland when the window is not
      // focused.
      if (owned_ != nullptr) {
        done(owned_->text);
        return;
      }
      GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (board == nullptr) {
        done(std::nullopt);
        return;
      }
      auto* pending = new std::function<void(std::optional<std::string>)>(std::move(done));
      gtk_clipboard_request_text(
          board,
          [](GtkClipboard*, const gchar* text, gpointer data) {
            std::unique_ptr<std::function<void(std::optional<std::string>)>> callback(
                static_cast<std::function<void(std::optional<std::string>)>*>(data));
            if (text == nullptr)
              (*callback)(std::nullopt);
            else
              (*callback)(std::string(text));
          },
          pending);
    });
  }

  void clear(std::function<void()> done) override {
    on_main([this, done = std::move(done)] {
      GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (board != nullptr) {
        // Ours: give the selection up, so nothing holds it. Another owner's
        // copy of the same secret can only be replaced.
        if (owned_ != nullptr)
          gtk_clipboard_clear(board);
        else
          gtk_clipboard_set_text(board, "", 0);
      }
      done();
    });
  }

 private:
  struct Offer {
    GtkSecretClipboard* owner;
    std::string text;
  };

  static void wipe(Offer* offer) {
    OPENSSL_cleanse(offer->text.data(), offer->text.size());
    delete offer;
  }

  static void serve_offer(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
    const auto* offer = static_cast<Offer*>(user);
    if (info == hint_info) {
      static constexpr char secret[] = "secret";
      gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                             reinterpret_cast<const guchar*>(secret), static_cast<gint>(std::strlen(secret)));
      return;
    }
    gtk_selection_data_set_text(data, offer->text.data(), static_cast<gint>(offer->text.size()));
  }

  static void clear_offer(GtkClipboard*, gpointer user) {
    auto* offer = static_cast<Offer*>(user);
    if (offer->owner->owned_ == offer) offer->owner->owned_ = nullptr;
    wipe(offer);
  }

  // The offer on the clipboard while we own it; main thread only.
  Offer* owned_ = nullptr;
};

}  // namespace

std::unique_ptr<Clipboard> make_clipboard() { return std::make_unique<GtkSecretClipboard>(); }

}  // namespace qv::platform
