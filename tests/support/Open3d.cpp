/*
 * Answers questions about Open3D by running short Python scripts in a child shell and turning
 * their exit status and printed text into results, with capture() as the one place that starts a
 * process.
 */
#include "Open3d.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>

namespace vsk::test {

std::string capture(const std::string& command, int& status) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return out;
    }
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0) {
        out.append(buf, n);
    }
    const int s = ::pclose(pipe);
    // A child ended by a signal has no exit code, so it is reported as -1, which callers treat as
    // failure like any nonzero status.
    status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    return out;
}

bool haveOpen3d() {
    int status = 0;
    capture(std::string(kPython) + " -c 'import open3d' 2>/dev/null", status);
    return status == 0;
}

std::vector<std::array<double, 3>> readWithOpen3d(const std::filesystem::path& ply, bool& colours) {
    // The script travels inside shell double quotes, so its own strings must use single quotes.
    const std::string script = "import open3d as o3d, sys\n"
                               "p = o3d.io.read_point_cloud(sys.argv[1])\n"
                               "print(len(p.points), int(p.has_colors()))\n"
                               "for q in p.points: print('%.6f %.6f %.6f' % (q[0], q[1], q[2]))\n";
    int status = 0;
    const std::string out =
        capture(std::string(kPython) + " -c \"" + script + "\" '" + ply.string() + "' 2>/dev/null", status);
    EXPECT_EQ(status, 0) << "Open3D could not read " << ply;
    std::istringstream in(out);
    std::size_t n = 0;
    int c = 0;
    in >> n >> c;
    colours = c != 0;
    std::vector<std::array<double, 3>> points(n);
    for (auto& p : points) {
        in >> p[0] >> p[1] >> p[2];
    }
    return points;
}

} // namespace vsk::test
