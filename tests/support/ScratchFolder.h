#pragma once
// A folder under /tmp for one test, removed with all it holds.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

namespace testsupport {

class ScratchFolder {
public:
    ScratchFolder() : ScratchFolder("qvn-lan") {}
    // The folder is /tmp/<prefix>-XXXXXX.
    explicit ScratchFolder(const std::string& prefix)
    {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        FPath = mkdtemp(pattern.data()) ? pattern : "";
    }
    ~ScratchFolder()
    {
        // Kept for a look at a failure: QVN_KEEP_SCRATCH=1.
        if (std::getenv("QVN_KEEP_SCRATCH") != nullptr)
            return;
        std::error_code ignored;
        std::filesystem::remove_all(FPath, ignored);
    }
    std::string operator/(const std::string& name) const { return FPath + "/" + name; }
    // Empty when the folder could not be made.
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

} // namespace testsupport
