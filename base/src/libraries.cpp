#include "libraries.h"

#include <dlfcn.h>
#include <link.h>
#include <string>
#include <vector>

namespace base {

void keep_loaded_libraries() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        // The program itself and the vDSO have no file name to open.
        if (info->dlpi_name && info->dlpi_name[0] == '/')
          static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name);
        return 0;
      },
      &names);
  // RTLD_NOLOAD only raises the flag on what is loaded already; the extra
  // reference this takes is never dropped, which is the point.
  for (const std::string& name : names) ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
#endif
}

} // namespace base
