// The Linux module's own file as a host and the dynamic linker see it: the ELF symbol table's
// exports, the bundle's Linux layout, and the module path read back from /proc.
#include "host/TestHost.h"
#include "platform/ModulePath.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace
{

// The names the module file's dynamic symbol table defines for other objects to bind to.
std::set<std::string> definedDynamicSymbols(const std::string& path)
{
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    std::vector<char> bytes(file ? static_cast<std::size_t>(file.tellg()) : 0);
    file.seekg(0);
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const auto fits = [&](std::uint64_t offset, std::uint64_t size)
    { return offset <= bytes.size() && size <= bytes.size() - offset; };
    std::set<std::string> names;
    Elf64_Ehdr header;
    if (!fits(0, sizeof header))
        return names;
    std::memcpy(&header, bytes.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        return names;
    const auto section = [&](std::size_t index)
    {
        Elf64_Shdr s{};
        const std::uint64_t at = header.e_shoff + index * sizeof(Elf64_Shdr);
        if (index < header.e_shnum && fits(at, sizeof s))
            std::memcpy(&s, bytes.data() + at, sizeof s);
        return s;
    };
    for (std::size_t i = 0; i < header.e_shnum; ++i)
    {
        const Elf64_Shdr symbols = section(i);
        if (symbols.sh_type != SHT_DYNSYM || !fits(symbols.sh_offset, symbols.sh_size))
            continue;
        const Elf64_Shdr strings = section(symbols.sh_link);
        for (std::uint64_t at = 0; at + sizeof(Elf64_Sym) <= symbols.sh_size;
             at += sizeof(Elf64_Sym))
        {
            Elf64_Sym sym;
            std::memcpy(&sym, bytes.data() + symbols.sh_offset + at, sizeof sym);
            const int binding = ELF64_ST_BIND(sym.st_info);
            const int type = ELF64_ST_TYPE(sym.st_info);
            if (sym.st_shndx == SHN_UNDEF || type == STT_SECTION || type == STT_FILE ||
                (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE) ||
                ELF64_ST_VISIBILITY(sym.st_other) == STV_HIDDEN ||
                ELF64_ST_VISIBILITY(sym.st_other) == STV_INTERNAL ||
                sym.st_name >= strings.sh_size || !fits(strings.sh_offset, strings.sh_size))
                continue;
            const char* name = bytes.data() + strings.sh_offset + sym.st_name;
            names.insert(std::string(name, strnlen(name, strings.sh_size - sym.st_name)));
        }
    }
    return names;
}

class ModuleTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(module.ok()) << module.error(); }
    nqhost::Module module;
};

TEST_F(ModuleTest, ExportsOnlyTheThreeEntryPoints)
{
    // Read from the file itself: a leaked template instantiation or SDK symbol would let the
    // host's dynamic linker bind another module's code to ours.
    EXPECT_EQ(definedDynamicSymbols(nqhost::bundleModulePath(PALVORO_BUNDLE_PATH)),
              (std::set<std::string>{"GetPluginFactory", "ModuleEntry", "ModuleExit"}));

    EXPECT_NE(module.symbol("GetPluginFactory"), nullptr);
    EXPECT_NE(module.symbol("ModuleEntry"), nullptr);
    EXPECT_NE(module.symbol("ModuleExit"), nullptr);
    // Windows' entry points and the SDK's internals stay inside.
    for (const char* hidden : {"InitDll", "ExitDll", "_ZN9Steinberg7FObject7releaseEv",
                               "_ZN9Steinberg14gPluginFactoryE", "_ZN9Steinberg12moduleHandleE"})
        EXPECT_EQ(module.symbol(hidden), nullptr) << hidden;
}

TEST(ModuleBundle, HasItsLayout)
{
    const std::string bundle = PALVORO_BUNDLE_PATH;
    EXPECT_TRUE(std::ifstream(bundle + "/Contents/x86_64-linux/PalvoroWJ.so").good());
    EXPECT_EQ(nqhost::bundleModulePath(bundle + "/"),
              bundle + "/Contents/x86_64-linux/PalvoroWJ.so");
    EXPECT_EQ(nqhost::bundleModulePath("/x/Other.vst3"),
              "/x/Other.vst3/Contents/x86_64-linux/Other.so");
    EXPECT_EQ(nqhost::bundleModulePath("/x/lib.so"), "/x/lib.so");
}

// The bundle's Resources folder is found from the running module's own file. In a test program
// that module is the program itself.
TEST(ModulePath, ResourcesLieBesideTheModulesFolder)
{
    char self[PATH_MAX];
    ASSERT_NE(realpath("/proc/self/exe", self), nullptr);
    const std::string path = self;
    EXPECT_EQ(PalvoroNQ::platform::modulePath(), path);
    const std::string folder = path.substr(0, path.find_last_of('/'));
    const std::string contents = folder.substr(0, folder.find_last_of('/'));
    EXPECT_EQ(PalvoroNQ::platform::resourcesFolder(), contents + "/Resources");

    struct Fixed : PalvoroNQ::platform::ModulePathService
    {
        std::string modulePath() const override { return "/b/X.vst3/Contents/x86_64-linux/X.so"; }
        std::string resourcesFolder() const override { return "/b/X.vst3/Contents/Resources"; }
    } fixed;
    PalvoroNQ::platform::setModulePathService(&fixed);
    EXPECT_EQ(PalvoroNQ::platform::resourcesFolder(), "/b/X.vst3/Contents/Resources");
    PalvoroNQ::platform::setModulePathService(nullptr);
    EXPECT_EQ(PalvoroNQ::platform::modulePath(), path);
}

} // namespace
