// The remembered screen-share grant: the restore token the screen-cast portal
// handed out last, so that the next share does not ask the user again. Kept in
// "screen_grant.dat" in the working directory (beside "server_list.dat"),
// readable and writable by its owner only (0600):
//
//   TavoClient screen grant 1\n
//   <token>\n
//
// A file that does not have this shape is treated as no file. The token is a
// secret of the user's desktop session: it is never logged.
// A plain value per path; the pump calls it under its lock.
#pragma once

#include <string>

namespace mediapump {

constexpr const char* kRestoreTokenFileName = "screen_grant.dat";

class RestoreToken {
public:
    explicit RestoreToken(std::string path) : m_path(std::move(path)) {}

    // The saved token; empty when there is none or the file is damaged.
    std::string load() const;
    // Replaces the file (written to a new file, then renamed over the old one);
    // an empty token removes it. False with the reason in `error`.
    bool save(const std::string& token, std::string* error) const;
    bool remove(std::string* error) const;
    const std::string& path() const { return m_path; }

    // Tokens are short printable words (the portal makes UUIDs).
    static bool plausible(const std::string& token);

private:
    std::string m_path;
};

}  // namespace mediapump
