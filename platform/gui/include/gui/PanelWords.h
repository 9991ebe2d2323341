// The numbers the text panel shows, in words: each kind of number is one
// table of rows (number, meaning), and a shown number reads "meaning (n)",
// so a person can tell what it means and still quote the code. A number no
// row knows reads "unknown (n)".
#pragma once

#include <string>

namespace gui {

// "words (n)" for one number of a kind below.
std::string Permission(int permission);
std::string ConferenceState(int state);
std::string TrunkhostStatus(int status);
std::string PortStatus(int status);
std::string Direction(int direction);
std::string AudioDeviceIssue(int code);
std::string AltCredentials(int command);
// A contact's or a channel's status: "Available (4)".
std::string UserStatus(int status);

// A log-in result with its detail: "accepted (130)", "refused by the server
// (131, 17)"... kind 0 is the server log-in, 1 the matrix log-in.
std::string LoginResult(int kind, int result, int detail);
// Whether the server log-in result ends the attempt without a call (the
// panel then logs off, so the log-in timer does not run out later).
bool ServerLoginRefused(int result);

// An error report: its label in words with id and code, "log-in timed out
// during the connection set-up (9, 1)".
std::string ErrorReport(int id, int code);
// Whether the error report ends a server log-in that ran out of time.
bool IsLoginTimeout(int id);

// A server response to a request: "status change failed (8, 2)".
std::string Response(int subject, int result);

// The state the model asks for instead when a key's permission does not
// allow the requested one; the requested state itself when it is allowed.
int PermittedState(int permission, int requested);

}  // namespace gui
