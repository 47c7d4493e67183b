#include "noaccel.h"

#include <dlfcn.h>

#include <initializer_list>

namespace velmora {

void disableAutomaticAccelerators(QWidget* window)
{
    // Only if the platform theme already loaded the library: never pull it in ourselves.
    for (const char* library : {"libKF6WidgetsAddons.so.6", "libKF5WidgetsAddons.so.5"}) {
        void* handle = dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
        if (!handle)
            continue;
        using SetNoAccel = void (*)(QWidget*);
        // KAcceleratorManager::setNoAccel(QWidget*)
        if (auto fn = reinterpret_cast<SetNoAccel>(dlsym(handle, "_ZN19KAcceleratorManager10setNoAccelEP7QWidget")))
            fn(window);
        dlclose(handle);
    }
}

}  // namespace velmora
