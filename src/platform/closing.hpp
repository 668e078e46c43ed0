#pragma once
// The platform's part in the application's close: once the close has begun no dialog opens and
// a later launch's hand-over is refused, so nothing starts that the ending instance could not
// finish.
//
//   platform::close_dialogs();                  // the close has begun
//   { platform::CloseQuestionScope asks; ... }  // the close's own question may still be asked
//   platform::set_hand_over_gate([] { return admit(); });

#include <chrono>
#include <functional>

namespace morrowdesk::platform {

// ---- dialogs -------------------------------------------------------------------------------

// Once the close has begun, dialogs() answers every request at once with the safe answer (a
// cancelled file dialog, the last button) and shows nothing, except the close's own question,
// asked within a CloseQuestionScope on the thread that asks it.
void close_dialogs();
void reopen_dialogs();
class CloseQuestionScope {
public:
    CloseQuestionScope();
    ~CloseQuestionScope();
    CloseQuestionScope(const CloseQuestionScope&) = delete;
    CloseQuestionScope& operator=(const CloseQuestionScope&) = delete;

private:
    bool previous_;
};

// ---- single instance -----------------------------------------------------------------------

// Asked on the listening thread before a hand-over reaches the handler; false refuses it (this
// instance is closing) and the later launch is told so. An admitted hand-over is the handler's
// to finish. Without a gate every hand-over is admitted.
void set_hand_over_gate(std::function<bool()> admit);
// How long a later launch whose hand-over was refused waits for the closing instance to end;
// once it has ended the later launch takes the role itself.
inline constexpr std::chrono::milliseconds ENDING_INSTANCE_WAIT{60000};
// True when start_single_instance answered Standalone because the instance that refused did not
// end within ENDING_INSTANCE_WAIT: the caller should not run beside it.
bool instance_still_ending();

}  // namespace morrowdesk::platform
