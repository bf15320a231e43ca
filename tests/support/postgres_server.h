#pragma once

// A PostgreSQL server of a test's own: initdb into a temporary folder, `pg_ctl start` on a free
// port of 127.0.0.1 only (no Unix socket outside the folder), stopped and removed when the
// object goes. PostgreSQL refuses to run as root, so under root the server runs as the
// unprivileged user nobody (uid 65534), which owns the folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

class CPostgresServer {
  public:
    CPostgresServer() = default;
    ~CPostgresServer() { Stop(); }
    CPostgresServer(const CPostgresServer&) = delete;
    CPostgresServer& operator=(const CPostgresServer&) = delete;

    // Starts the server; false with `why` when PostgreSQL is not installed or would not start.
    bool Start(std::string& why) {
        m_bin = FindBin();
        if (m_bin.empty()) {
            why = "PostgreSQL's initdb not found (Debian package postgresql)";
            return false;
        }
        char pattern[] = "/tmp/velkor-pg-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            why = "mkdtemp failed";
            return false;
        }
        m_folder = pattern;
        m_user = geteuid() == 0 ? "nobody" : "";
        if (geteuid() == 0 && chown(m_folder.c_str(), NOBODY, NOBODY) != 0) {
            why = "cannot give the folder to nobody";
            return false;
        }
        m_port = FreePort();
        const std::string data = m_folder + "/data";
        if (RunAsServerUser({m_bin + "/initdb", "-D", data, "--auth=trust", "-U", "velkor",
                             "--no-sync", "-E", "UTF8", "--locale=C"},
                            m_folder + "/initdb.log") != 0) {
            why = "initdb failed: " + Read(m_folder + "/initdb.log");
            return false;
        }
        const std::string options =
            "-c listen_addresses=127.0.0.1 -c port=" + std::to_string(m_port) +
            " -c unix_socket_directories=" + m_folder + " -c fsync=off";
        if (RunAsServerUser({m_bin + "/pg_ctl", "-D", data, "-l", m_folder + "/server.log", "-o",
                             options, "-w", "-t", "60", "start"},
                            m_folder + "/pg_ctl.log") != 0) {
            why = "pg_ctl start failed: " + Read(m_folder + "/pg_ctl.log") +
                  Read(m_folder + "/server.log");
            return false;
        }
        m_bStarted = true;
        return true;
    }

    void Stop() {
        if (m_bStarted) {
            RunAsServerUser(
                {m_bin + "/pg_ctl", "-D", m_folder + "/data", "-m", "immediate", "-w", "stop"},
                m_folder + "/pg_ctl_stop.log");
            m_bStarted = false;
        }
        if (!m_folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_folder, ignored);
            m_folder.clear();
        }
    }

    // The URI of the server's database "postgres".
    std::string Uri() const {
        return "postgresql://velkor@127.0.0.1:" + std::to_string(m_port) + "/postgres";
    }
    // A new empty database's URI, so that tests sharing the server do not see each other's rows.
    std::string NewDatabase(const std::string& name) {
        RunAsServerUser(
            {CreatedbPath(), "-h", "127.0.0.1", "-p", std::to_string(m_port), "-U", "velkor", name},
            m_folder + "/createdb.log");
        return "postgresql://velkor@127.0.0.1:" + std::to_string(m_port) + "/" + name;
    }

  private:
    static constexpr uid_t NOBODY = 65534;

    static std::string FindBin() {
        glob_t found{};
        std::string bin;
        if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &found) == 0 &&
            found.gl_pathc > 0) {
            bin = found.gl_pathv[found.gl_pathc - 1];
            bin = bin.substr(0, bin.size() - std::string("/initdb").size());
        }
        globfree(&found);
        return bin;
    }

    std::string CreatedbPath() const {
        // createdb is a client program: the version's own, else the one on the PATH.
        const std::string own = m_bin + "/createdb";
        return access(own.c_str(), X_OK) == 0 ? own : "/usr/bin/createdb";
    }

    static int FreePort() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        int port = 54329;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
        close(fd);
        return port;
    }

    static std::string Read(const std::string& path) {
        std::string text;
        if (FILE* file = std::fopen(path.c_str(), "r")) {
            char buffer[4096];
            size_t got = 0;
            while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
                text.append(buffer, got);
            }
            std::fclose(file);
        }
        return text;
    }

    // Runs `argv` (as nobody under root) with its output in `log`; its exit status.
    int RunAsServerUser(const std::vector<std::string>& argv, const std::string& log) const {
        const pid_t pid = fork();
        if (pid == 0) {
            if (!m_user.empty() &&
                (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) {
                _exit(126);
            }
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            const int in = open("/dev/null", O_RDONLY);
            dup2(in, STDIN_FILENO);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            // The server must not inherit the test's descriptors, nor run in its folder.
            if (chdir(m_folder.c_str()) != 0) {
                _exit(126);
            }
            std::vector<char*> args;
            for (const std::string& a : argv) {
                args.push_back(const_cast<char*>(a.c_str()));
            }
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) {
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string m_bin;
    std::string m_folder;
    std::string m_user;
    int m_port = 0;
    bool m_bStarted = false;
};
