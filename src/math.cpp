#include <qn/math.hpp>

#include "rotations_module.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace qn {

namespace detail {

namespace {

// An object of this library, whose address tells which file the library was loaded from.
const char kHere = 0;

// Where this library's code was loaded from: the file (a shared library, or the program holding
// the library statically) as the dynamic linker names it, and its handle; empty when unknown.
struct Origin {
    std::string directory; // with its final '/'
    void* handle = nullptr;
};

Origin ownOrigin() {
    Origin origin;
    Dl_info info{};
    if (dladdr(&kHere, &info) == 0 || info.dli_fname == nullptr) {
        return origin;
    }
    const std::string path = info.dli_fname;
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
        origin.directory = path.substr(0, slash + 1);
    }
    // A shared library answers to its name; the program holding the library statically is
    // registered under none, and the null name asks for it. The handle is kept for the process.
    origin.handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (origin.handle == nullptr) {
        origin.handle = dlopen(nullptr, RTLD_LAZY);
    }
    return origin;
}

// The directories the dynamic linker searches for the libraries of `handle`'s file, in its order
// (the library path, the file's run path, the system's): asked of the file itself, since a
// search by name alone would follow whoever calls dlopen (a sanitizer's interceptor, say).
std::vector<std::string> searchPath(void* handle) {
    std::vector<std::string> directories;
    Dl_serinfo size{};
    if (handle == nullptr || dlinfo(handle, RTLD_DI_SERINFOSIZE, &size) != 0) {
        return directories;
    }
    std::unique_ptr<Dl_serinfo, void (*)(void*)> info(
        static_cast<Dl_serinfo*>(std::malloc(size.dls_size)), std::free);
    if (!info) {
        return directories;
    }
    *info = size;
    if (dlinfo(handle, RTLD_DI_SERINFO, info.get()) != 0) {
        return directories;
    }
    for (unsigned int i = 0; i < info->dls_cnt; ++i) {
        std::string directory = info->dls_serpath[i].dls_name;
        if (!directory.empty() && directory.back() != '/') {
            directory += '/';
        }
        directories.push_back(std::move(directory));
    }
    return directories;
}

std::string lastError() {
    const char* error = dlerror();
    return error != nullptr ? error : "unknown error";
}

} // namespace

const RotationFunctions& openRotations(const std::string& file) {
    const std::string failure = "rotations: cannot use " + file + ": ";
    void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        throw std::runtime_error(failure + lastError());
    }
    // The module stays loaded for the life of the process: its functions may be running.
    const auto entry = reinterpret_cast<RotationsEntry>(dlsym(module, kRotationsEntry));
    if (entry == nullptr) {
        throw std::runtime_error(failure + lastError());
    }
    const RotationFunctions* functions = entry();
    if (functions == nullptr || functions->interface != kRotationsInterface) {
        throw std::runtime_error(failure + "it was built for another version of the library");
    }
    return *functions;
}

const RotationFunctions& rotations() {
    // Read without the lock once loaded: a conversion costs one more load than a direct call.
    static std::atomic<const RotationFunctions*> loaded{nullptr};
    if (const RotationFunctions* functions = loaded.load(std::memory_order_acquire)) {
        return *functions;
    }
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    if (const RotationFunctions* functions = loaded.load(std::memory_order_relaxed)) {
        return *functions;
    }
    // Beside this library first (its build or install directory), then where the dynamic
    // linker would look for this library's own dependencies (a program holding the library
    // statically finds the module through its run path).
    const Origin origin = ownOrigin();
    std::vector<std::string> candidates;
    if (!origin.directory.empty()) {
        candidates.push_back(origin.directory);
    }
    for (std::string& directory : searchPath(origin.handle)) {
        if (std::find(candidates.begin(), candidates.end(), directory) == candidates.end()) {
            candidates.push_back(std::move(directory));
        }
    }
    const RotationFunctions* functions = nullptr;
    std::string first;
    for (const std::string& directory : candidates) {
        try {
            functions = &openRotations(directory + kRotationsModule);
            break;
        } catch (const std::runtime_error& e) {
            if (first.empty()) {
                first = e.what();
            }
        }
    }
    if (functions == nullptr) {
        if (candidates.empty()) {
            functions = &openRotations(kRotationsModule);
        } else if (candidates.size() == 1) {
            throw std::runtime_error(first);
        } else {
            throw std::runtime_error(first + "; nor in the library search path");
        }
    }
    loaded.store(functions, std::memory_order_release);
    return *functions;
}

} // namespace detail

namespace math {

template <typename T>
types::Mat<T, 3, 1> rodrigues(const types::Mat<T, 3, 3>& rotationMatrix) {
    types::Mat<T, 3, 1> result{};
    const detail::RotationFunctions& functions = detail::rotations();
    if constexpr (std::is_same_v<T, float>) {
        functions.matrixToVectorFloat(rotationMatrix.elements.data(), result.elements.data());
    } else {
        functions.matrixToVectorDouble(rotationMatrix.elements.data(), result.elements.data());
    }
    return result;
}

template <typename T>
types::Mat<T, 3, 3> rodrigues(const types::Mat<T, 3, 1>& rotationVector) {
    types::Mat<T, 3, 3> result{};
    const detail::RotationFunctions& functions = detail::rotations();
    if constexpr (std::is_same_v<T, float>) {
        functions.vectorToMatrixFloat(rotationVector.elements.data(), result.elements.data());
    } else {
        functions.vectorToMatrixDouble(rotationVector.elements.data(), result.elements.data());
    }
    return result;
}

template types::Mat<float, 3, 1> rodrigues<float>(const types::Mat<float, 3, 3>&);
template types::Mat<double, 3, 1> rodrigues<double>(const types::Mat<double, 3, 3>&);
template types::Mat<float, 3, 3> rodrigues<float>(const types::Mat<float, 3, 1>&);
template types::Mat<double, 3, 3> rodrigues<double>(const types::Mat<double, 3, 1>&);

} // namespace math
} // namespace qn
