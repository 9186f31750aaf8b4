/*
 * Carries a password question from a waiting thread to the GTK thread and brings the answer back
 * through a promise. The asking thread lists the question in the shared state, queues a job on the
 * default main context and blocks on the future; show_question then opens the dialog and
 * on_response answers it. The mutex guards the closed flag and the waiting list, while the dialog
 * pointers are used on the GTK thread without it. A queued question has to end up answered,
 * because the asking thread waits without a timeout.
 */
#include "shell/presence_prompt.hpp"

#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace tessaryn::shell {

namespace {

using platform::PasswordPromptResult;

// One question: answered once, by the dialog or by a cancel, whichever comes first.
struct Question {
  std::promise<PasswordPromptResult> promise;
  // A promise throws when it is set a second time; the flag turns a late answer into a no-op, as
  // when close() cancels a question the dialog has just answered.
  std::once_flag answered;
  std::string caption, message;

  void answer(PasswordPromptResult::Outcome outcome, SecretString password = {}) {
    std::call_once(answered, [&] {
      PasswordPromptResult result;
      result.outcome = outcome;
      result.password = std::move(password);
      promise.set_value(std::move(result));
    });
  }
};

}  // namespace

// Shared by the prompt, the functions as_prompt() returns and the queued jobs, so a job that runs
// after the prompt is gone still finds it.
struct PresencePrompt::State {
  GtkWindow* parent = nullptr;
  std::mutex mutex;
  bool closed = false;
  // Every question not yet answered, so a close reaches those still waiting for the GTK thread.
  std::vector<std::shared_ptr<Question>> waiting;
  // GTK thread only: the open dialog and its entry, and the question it asks.
  GtkWidget* dialog = nullptr;
  GtkWidget* entry = nullptr;
  std::shared_ptr<Question> shown;

  // Takes the mutex itself, and std::mutex is not recursive, so a caller that holds the lock has
  // to erase directly, as show_question does once closed.
  void forget(const std::shared_ptr<Question>& q) {
    std::lock_guard lock(mutex);
    std::erase(waiting, q);
  }
};

namespace {

struct Job {
  std::shared_ptr<PresencePrompt::State> state;
  std::shared_ptr<Question> question;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<PresencePrompt::State*>(data);
  std::shared_ptr<Question> question = std::move(state->shown);
  SecretString typed;
  if (state->entry != nullptr) {
    if (response == GTK_RESPONSE_OK) typed = SecretString(gtk_entry_get_text(GTK_ENTRY(state->entry)));
    // The entry's buffer wipes what it deletes.
    gtk_entry_set_text(GTK_ENTRY(state->entry), "");
  }
  // Cleared so that cancel() no longer reaches a destroyed widget and the next question finds no
  // dialog open.
  state->dialog = nullptr;
  state->entry = nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (!question) return;
  state->forget(question);
  if (response == GTK_RESPONSE_OK) question->answer(PasswordPromptResult::Outcome::entered, std::move(typed));
  else question->answer(PasswordPromptResult::Outcome::canceled);
}

gboolean show_question(gpointer data) {
  // Takes back the job allocated in ask_with, so each return below frees it.
  std::unique_ptr<Job> job(static_cast<Job*>(data));
  PresencePrompt::State& state = *job->state;
  {
    std::lock_guard lock(state.mutex);
    if (state.closed) {
      std::erase(state.waiting, job->question);
      job->question->answer(PasswordPromptResult::Outcome::canceled);
      return G_SOURCE_REMOVE;
    }
  }
  // One dialog at a time: a question while another is open cannot be shown.
  if (state.dialog != nullptr || state.parent == nullptr) {
    state.forget(job->question);
    job->question->answer(PasswordPromptResult::Outcome::unavailable);
    return G_SOURCE_REMOVE;
  }
  GtkWidget* dialog = gtk_dialog_new_with_buttons(
      job->question->caption.c_str(), state.parent,
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), "取消", GTK_RESPONSE_CANCEL,
      "确认", GTK_RESPONSE_OK, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  gtk_box_set_spacing(GTK_BOX(box), 8);
  GtkWidget* label = gtk_label_new(job->question->message.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
  state.dialog = dialog;
  state.entry = entry;
  state.shown = job->question;
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), job->state.get());
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  gtk_widget_grab_focus(entry);
  return G_SOURCE_REMOVE;
}

PasswordPromptResult ask_with(const std::shared_ptr<PresencePrompt::State>& state, std::string_view caption,
                              std::string_view message) {
  // On the thread that runs the loop, waiting would block the very loop that has to show the
  // dialog.
  if (g_main_context_is_owner(g_main_context_default())) return PasswordPromptResult{};
  auto question = std::make_shared<Question>();
  question->caption = caption;
  question->message = message;
  std::future<PasswordPromptResult> answered = question->promise.get_future();
  {
    std::lock_guard lock(state->mutex);
    if (state->closed) {
      PasswordPromptResult canceled;
      canceled.outcome = PasswordPromptResult::Outcome::canceled;
      return canceled;
    }
    // Listed before the job is queued: a close() that gets in between finds the question here and
    // cancels it, and the job then sees `closed`.
    state->waiting.push_back(question);
  }
  g_main_context_invoke(nullptr, show_question, new Job{state, question});
  return answered.get();
}

}  // namespace

PresencePrompt::PresencePrompt(GtkWindow* parent) : state_(std::make_shared<State>()) { state_->parent = parent; }

PresencePrompt::~PresencePrompt() = default;

PasswordPromptResult PresencePrompt::ask(std::string_view caption, std::string_view message) {
  return ask_with(state_, caption, message);
}

void PresencePrompt::cancel() {
  // gtk_dialog_response runs on_response before it returns, so by then the dialog is gone and its
  // question answered.
  if (state_->dialog != nullptr) gtk_dialog_response(GTK_DIALOG(state_->dialog), GTK_RESPONSE_CANCEL);
}

void PresencePrompt::close() {
  std::vector<std::shared_ptr<Question>> waiting;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    // Swapped out so the answers are given without the lock, which on_response takes again through
    // forget().
    waiting.swap(state_->waiting);
  }
  cancel();
  // The question of an open dialog is in this list too; cancel() has already answered it, so its
  // second answer does nothing.
  for (const auto& q : waiting) q->answer(PasswordPromptResult::Outcome::canceled);
}

platform::PasswordPrompt PresencePrompt::as_prompt() {
  // The prompt object may be gone by the time a command asks; its state is what asks.
  return [state = state_](std::string_view caption, std::string_view message) {
    return ask_with(state, caption, message);
  };
}

}  // namespace tessaryn::shell
