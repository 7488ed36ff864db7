// placeholder until the module entry exists
extern "C" void* GetPluginFactory() { return nullptr; }
extern "C" bool ModuleEntry(void*) { return true; }
extern "C" bool ModuleExit() { return true; }
