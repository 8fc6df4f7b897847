// Single-instance guard of the desktop program: one running copy per user.
// Owned by the entry function (the socket and the server live on its stack);
// GUI thread only.
#pragma once

#include <QString>

#include <functional>

class QLocalServer;
class QLocalSocket;

enum class InstanceClaim {
    Held,          // the server listens on the name: this process is the one copy
    OtherRunning,  // another process answered on the name
    ListenFailed,  // nobody answered, but the name could not be listened on
};

// Where the per-user socket of `name` lives: the user's runtime folder
// ($XDG_RUNTIME_DIR, owner-only), never the shared temporary folder, so that
// two users on one machine each run their own copy. Without a runtime folder:
// "TavoClient-<uid>" in the temporary folder, created 0700. Empty when neither
// can be used.
QString instanceSocketPath(const QString& name);

// Connects `probe` to the socket of `name` without waiting; if someone answers,
// another copy runs. Otherwise `server` listens there (owner-only). A socket file
// left by a copy that was killed (nobody listens, connect refused) is removed and
// listened on again; without that the program would never start again.
InstanceClaim claimInstance(QLocalSocket& probe, QLocalServer& server, const QString& name);

// The running copy's side of a later start: every connection to `server` that
// sends the line "show" calls `show` (on the GUI thread); other bytes are
// ignored. Each connection is closed after its first line or 64 bytes, and is
// owned by `server`.
void serveShowRequests(QLocalServer& server, std::function<void()> show);

// A later start's side: asks the copy `probe` is connected to (claimInstance
// answered OtherRunning) to show its window. Waits at most `waitMs` for the
// request to be sent; returns whether it was.
bool askToShow(QLocalSocket& probe, int waitMs = 1000);
