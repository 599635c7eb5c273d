// The resource-location database and the generic resource device over
// database files on the disk.
#include <gtest/gtest.h>

#include <algorithm>

#include "fileFixture.h"
#include "interp/exec/engine.h"
#include "interp/streams/resource.h"
#include "interp/streams/resourceDevice.h"

namespace resourceDbTest {
namespace {

// Fixture for the database alone. The loaded database outlives a single call, so each test starts
// by resetting it; a null name selects PSres.dir as the main file. Tests write their database
// files with put() and look them up through the single root "res/".
class ResourceDbTest : public FileHarness {
protected:
    void SetUp() override
    {
        FileHarness::SetUp();
        resourceDbInit(nullptr);
        roots_.assign(1, ResourceRoot{"res/", nullptr});
    }

    // name=value of every result, in order.
    std::vector<std::string> lookup(const char* category, const char* key)
    {
        std::vector<std::string> out;
        // A null key asks for every entry of the category, otherwise the key is a name or a
        // pattern. The order is kept because several tests depend on it.
        for (const ResourceDbResult& r : resourceDbLookup(roots_.data(), ".", category, key))
            out.push_back(r.name + "=" + r.value);
        return out;
    }

    // The error code a body raised, 0 when it ran through.
    template <typename Body>
    static std::int32_t raised(Body&& body)
    {
        ErrorFrame frame;
        return frame.protect(body) ? frame.code() : 0;
    }

    std::vector<ResourceRoot> roots_;
};

using Results = std::vector<std::string>;

TEST_F(ResourceDbTest, EntryValuesCommentsAndContinuations)
{
    // Each entry exercises one rule. A relative value gets the root in front, one starting with a
    // slash does not, and a second equals sign is dropped while the rest is kept verbatim. Blanks
    // and a comment after the value go, but an escaped percent sign stays together with its
    // backslash. A backslash at the line end joins lines, giving "firstsecond" here and
    // "FontFamily" in the category list. Lines without a name or without an equals sign are
    // skipped.
    put("res/PSres.dir",
        "PS-Resources-1.0\n"
        "ProcSet\n"
        "Form\n"
        "Font\\\n"
        "Family\n"
        ".\n"
        "ProcSet\n"
        "Plain=plain.ps\n"
        "Absolute=/scsi0/abs.ps\n"
        "Raw==kept/as/is\n"
        "Spaced=spaced.ps   \t% a comment\n"
        "Percent=pc\\%t.ps\n"
        "Joined=first\\\n"
        "second\n"
        "=noname\n"
        "no equals sign\n"
        ".\n"
        "FontFamily\n"
        "Times=Roman,Times-Roman\n"
        ".\n");
    EXPECT_EQ(lookup("ProcSet", nullptr),
              (Results{"Plain=res/plain.ps", "Absolute=/scsi0/abs.ps", "Raw=kept/as/is", "Spaced=res/spaced.ps",
                       "Percent=res/pc\\%t.ps", "Joined=res/firstsecond"}));
    // Form is listed without a section: the next category's is still found,
    // and its values take no directory.
    EXPECT_EQ(lookup("FontFamily", "Times"), Results{"Times=Roman,Times-Roman"});
    EXPECT_EQ(lookup("Form", nullptr), Results{});
    // The pattern picks Plain and Percent and leaves the rest, still in file order.
    EXPECT_EQ(lookup("ProcSet", "P*"), (Results{"Plain=res/plain.ps", "Percent=res/pc\\%t.ps"}));
}

TEST_F(ResourceDbTest, LongSectionsAndCategoryListsAreReadWhole)
{
    // Far more text than a first scratch holds, in the category list and in
    // one section, with entries of nearly the longest line.
    std::string categories, section;
    Results expected;
    for (int i = 0; i < 60; ++i)
        categories += "Category" + std::string(20, char('a' + i % 26)) + std::to_string(i) + "\n";
    for (int i = 0; i < 200; ++i) {
        std::string name = "R" + std::to_string(i);
        // With 240 characters of value, each line is 244 to 246 bytes long including its line end,
        // so the 200 entries make a section of about 49,000 bytes.
        std::string value = std::string(240, char('a' + i % 26));
        section += name + "=" + value + "\n";
        expected.push_back(name + "=res/" + value);
    }
    put("res/PSres.dir", "PS-Resources-1.0\n" + categories + "ProcSet\n.\nProcSet\n" + section + ".\n");
    EXPECT_EQ(lookup("ProcSet", nullptr), expected);
    // The 60 generated categories plus ProcSet.
    EXPECT_EQ(resourceDbTypes(roots_.data(), ".").size(), 61u);
}

TEST_F(ResourceDbTest, DirectoryLine)
{
    // The line after the category list names the directory for the values. Its first slash only
    // marks the line, so "//fonts/enc" means "/fonts/enc", which takes the place of "res/".
    put("res/PSres.dir", "PS-Resources-1.0\nEncoding\n.\n//fonts/enc\nEncoding\nX=x.enc\n.\n");
    EXPECT_EQ(lookup("Encoding", "X"), Results{"X=/fonts/enc/x.enc"});
}

TEST_F(ResourceDbTest, ExclusiveHeaderStopsTheDirectoryScan)
{
    put("res/more.dir", "PS-Resources-1.0\nProcSet\n.\nProcSet\nB=b\n.\n");
    // Has a valid header and an entry, but the wrong extension: C appears in neither result below.
    put("res/notes.txt", "PS-Resources-1.0\nProcSet\n.\nProcSet\nC=c\n.\n");
    put("res/PSres.dir", "PS-Resources-Exclusive-1.0\nProcSet\n.\nProcSet\nA=a\n.\n");
    EXPECT_EQ(lookup("ProcSet", nullptr), Results{"A=res/a"});

    // Without the exclusive form every other ".dir" file is read too, after
    // the main one.
    put("res/PSres.dir", "PS-Resources-1.0\nProcSet\n.\nProcSet\nA=a\n.\n");
    // A lookup that succeeds from held data does not read the files again, so the rewritten header
    // takes effect only after this reset.
    resourceDbInit(nullptr);
    EXPECT_EQ(lookup("ProcSet", nullptr), (Results{"A=res/a", "B=res/b"}));
}

TEST_F(ResourceDbTest, AMainFileNameWithoutExtensionIsTheOnlyDatabaseFile)
{
    // Every other file would end in the empty extension: none is read as a
    // database, so resource files beside it are no malformed databases.
    put("res/resources", "PS-Resources-1.0\nProcSet\n.\nProcSet\nA=a\n.\n");
    // Has no database header, so reading it as a database would raise an I/O error and fail the
    // lookup below.
    put("res/a", "a resource file");
    put("res/more.dir", "PS-Resources-1.0\nProcSet\n.\nProcSet\nB=b\n.\n");
    resourceDbInit("resources");
    EXPECT_EQ(lookup("ProcSet", nullptr), Results{"A=res/a"});
}

TEST_F(ResourceDbTest, CategoriesOfAllFilesAndWhetherTheDirectoriesChanged)
{
    put("res/PSres.dir", "PS-Resources-1.0\nProcSet\nForm\n.\nProcSet\nA=a\n.\n");
    put("res/more.dir", "PS-Resources-1.0\nForm\nEncoding\n.\n");
    // Form stands in both files but is reported once, at the place where it was first seen.
    EXPECT_EQ(resourceDbTypes(roots_.data(), "."), (Results{"ProcSet", "Form", "Encoding"}));
    // The comparison is with the state at the last load: 0 while the root list, the second
    // argument and the directory times all agree with it, 1 when one of them differs.
    EXPECT_EQ(resourceDbChanged(roots_.data(), "."), 0);
    std::vector<ResourceRoot> other{ResourceRoot{"more/", nullptr}};
    EXPECT_EQ(resourceDbChanged(other.data(), "."), 1);
    EXPECT_EQ(resourceDbChanged(roots_.data(), "elsewhere"), 1);
    // A directory changed after the load.
    std::filesystem::last_write_time(host("res"), std::filesystem::last_write_time(host("res")) + std::chrono::hours(1));
    EXPECT_EQ(resourceDbChanged(roots_.data(), "."), 1);
    // A lookup that finds nothing reads everything again.
    EXPECT_EQ(lookup("Form", "None"), Results{});
    EXPECT_EQ(resourceDbChanged(roots_.data(), "."), 0);
}

TEST_F(ResourceDbTest, LoadPoliciesDecideWhatALookupHolds)
{
    // What the first lookup held comes back unchanged after the file is
    // rewritten (same layout, other values); what it did not hold is read
    // from the new file.
    const char* always[] = {"Form", nullptr};
    // One row per policy, with the values expected after the rewrite. Policy 0 holds only the
    // entry asked for, so both later lookups see the new file. Policy 1 holds the whole section
    // asked for, so B is still b1 while F is f2, unless Form is in the always-load list. Policy 2
    // holds all sections from the first lookup on.
    struct Case {
        int policy;
        const char* const* alwaysLoad;
        const char* form;
        const char* otherProcSet;
    } cases[] = {
        {0, nullptr, "F=res/f2", "B=res/b2"},
        {1, nullptr, "F=res/f2", "B=res/b1"},
        {1, always, "F=res/f1", "B=res/b1"},
        {2, nullptr, "F=res/f1", "B=res/b1"},
    };
    for (const Case& c : cases) {
        resourceDbInit(nullptr);
        resourceDbSetPolicy(c.policy, c.alwaysLoad);
        put("res/PSres.dir", "PS-Resources-1.0\nForm\nProcSet\n.\nForm\nF=f1\n.\nProcSet\nA=a1\nB=b1\n.\n");
        // This first lookup does the loading; what it holds beyond A is what the two lookups after
        // the rewrite reveal.
        EXPECT_EQ(lookup("ProcSet", "A"), Results{"A=res/a1"}) << c.policy;
        put("res/PSres.dir", "PS-Resources-1.0\nForm\nProcSet\n.\nForm\nF=f2\n.\nProcSet\nA=a2\nB=b2\n.\n");
        EXPECT_EQ(lookup("ProcSet", "B"), Results{c.otherProcSet}) << c.policy;
        EXPECT_EQ(lookup("Form", "F"), Results{c.form}) << c.policy;
    }
    // With policy 2 listing the categories reads every section too.
    resourceDbInit(nullptr);
    resourceDbSetPolicy(2, nullptr);
    put("res/PSres.dir", "PS-Resources-1.0\nForm\nProcSet\n.\nForm\nF=f1\n.\nProcSet\nA=a1\nB=b1\n.\n");
    EXPECT_EQ(resourceDbTypes(roots_.data(), "."), (Results{"Form", "ProcSet"}));
    put("res/PSres.dir", "PS-Resources-1.0\nForm\nProcSet\n.\nForm\nF=f2\n.\nProcSet\nA=a2\nB=b2\n.\n");
    // No lookup came before the rewrite, so the old value can only have been loaded by the listing
    // above.
    EXPECT_EQ(lookup("ProcSet", "A"), Results{"A=res/a1"});
}

TEST_F(ResourceDbTest, TheFirstFileListingAResourceComesFirst)
{
    put("res/PSres.dir", "PS-Resources-1.0\nProcSet\n.\nProcSet\nDup=main.ps\n.\n");
    put("res/second.dir", "PS-Resources-1.0\nProcSet\n.\nProcSet\nDup=second.ps\n.\n");
    put("res/main.ps", "1");
    put("res/second.ps", "2");
    EXPECT_EQ(lookup("ProcSet", "Dup"), (Results{"Dup=res/main.ps", "Dup=res/second.ps"}));
    // resourceDbPathOf and the file operator take no root list, so the device has to be installed
    // with one before they are used.
    resourceDeviceInstall({"res/"}, nullptr);
    EXPECT_EQ(resourceDbPathOf("ProcSet", "Dup"), "res/main.ps");
    EXPECT_EQ(resourceDbPathOf("ProcSet", "None"), "");
    // The two files differ in their single byte, so the string read tells which of them was
    // opened.
    PSRun r = run("(%genericresource%ProcSet/Dup) (r) file 1 string readstring pop");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "(1)");
}

TEST_F(ResourceDbTest, MalformedHeadersRaiseIoError)
{
    // Covers a version that is too low in both header forms, a misspelt keyword and a line that is
    // no header at all.
    for (const char* header : {"PS-Resources-0.9", "PS-Resources-Exclusive-0.5", "PS-Resource-1.0", "Nothing"}) {
        put("res/PSres.dir", std::string(header) + "\nProcSet\n.\nProcSet\nA=a\n.\n");
        // Drops whatever an earlier round left, so that each header is really read.
        resourceDbInit(nullptr);
        EXPECT_EQ(raised([&] { lookup("ProcSet", "A"); }), kErrCodeIoError) << header;
    }
    // A section that ends without "." is trouble too.
    put("res/PSres.dir", "PS-Resources-1.0\nProcSet\n.\nProcSet\nA=a\n");
    resourceDbInit(nullptr);
    EXPECT_EQ(raised([&] { lookup("ProcSet", "A"); }), kErrCodeIoError);
}

TEST_F(ResourceDbTest, ALookupThatFindsNothingReadsTheFilesAgain)
{
    put("res/PSres.dir", "PS-Resources-1.0\nProcSet\n.\nProcSet\nA=a\n.\n");
    EXPECT_EQ(lookup("ProcSet", "A"), Results{"A=res/a"});
    put("res/PSres.dir", "PS-Resources-1.0\nProcSet\n.\nProcSet\nA=a\nB=b\n.\n");
    // A is held: no read.  B is not: everything is read again.
    EXPECT_EQ(lookup("ProcSet", "A"), Results{"A=res/a"});
    EXPECT_EQ(lookup("ProcSet", "B"), Results{"B=res/b"});
    EXPECT_EQ(lookup("ProcSet", "C"), Results{});
}

// What record() gets through its data pointer: the names delivered so far and two switches. A
// stopAfter of 0 never stops, and null roots turn the nested lookups off.
struct Seen {
    std::vector<std::string> names;
    std::size_t stopAfter = 0;
    std::vector<std::string> inner;
    const ResourceRoot* roots = nullptr;
};

int record(const char* name, void* data)
{
    auto* s = static_cast<Seen*>(data);
    s->names.emplace_back(name);
    if (s->roots) {
        // A lookup from inside the enumeration that finds nothing answers
        // nothing without dropping what the enumeration walks.
        if (!resourceDbLookup(s->roots, ".", "ProcSet", "Missing").empty())
            s->inner.emplace_back("found");
        for (const ResourceDbResult& r : resourceDbLookup(s->roots, ".", "ProcSet", "A"))
            s->inner.push_back(r.value);
    }
    // A nonzero answer ends the enumeration and becomes the result of resourceDbForAll. The name
    // is stored before the test, so with stopAfter 2 both A and B are recorded and C is never
    // delivered.
    return s->stopAfter && s->names.size() == s->stopAfter ? 7 : 0;
}

TEST_F(ResourceDbTest, EnumerationPrefixStopAndNesting)
{
    put("res/PSres.dir", "PS-Resources-1.0\nForm\nProcSet\n.\nForm\nF=f\n.\nProcSet\nA=a\nB=b\nC=c\n.\n");
    Seen all;
    // The prefix is put in front of each name handed to the callback. The next call passes null
    // for pattern and prefix, which gives all names, bare.
    EXPECT_EQ(resourceDbForAll(roots_.data(), ".", "ProcSet", "*", "%x%ProcSet/", record, &all), 0);
    EXPECT_EQ(all.names, (Results{"%x%ProcSet/A", "%x%ProcSet/B", "%x%ProcSet/C"}));

    Seen stopped;
    stopped.stopAfter = 2;
    EXPECT_EQ(resourceDbForAll(roots_.data(), ".", "ProcSet", nullptr, nullptr, record, &stopped), 7);
    EXPECT_EQ(stopped.names, (Results{"A", "B"}));

    Seen nested;
    nested.roots = roots_.data();
    EXPECT_EQ(resourceDbForAll(roots_.data(), ".", "ProcSet", "?", nullptr, record, &nested), 0);
    EXPECT_EQ(nested.names, (Results{"A", "B", "C"}));
    // One "res/a" for each of the three names, and no "found" from the lookups of the missing key.
    EXPECT_EQ(nested.inner, (Results{"res/a", "res/a", "res/a"}));
}

// ---- The generic resource device ------------------------------------------------------

class ResourceDeviceTest : public ResourceDbTest {
protected:
    // The base has to run first, since it resets the database the device works on. The two roots
    // are searched in the order given here.
    void SetUp() override
    {
        ResourceDbTest::SetUp();
        resourceDeviceInstall({"res/", "more/"}, nullptr);
        const char* rest = nullptr;
        device_ = deviceForName("%genericresource%", &rest);
        ASSERT_NE(device_, nullptr);
    }

    // The file's bytes read through the device, or the error's name.
    std::string read(const std::string& name)
    {
        // The leading clear removes what an earlier read left, because the whole stack is
        // compared. The file is duplicated so that one copy is read and the other closed, which
        // leaves just the string. At most 200 bytes are returned, and the name becomes part of a
        // PostScript string, so a backslash in it has to be doubled.
        std::string job = "clear (%genericresource%" + name + ") (r) file dup 200 string readstring pop exch closefile";
        PSRun r = run(job.c_str());
        return r.error.empty() ? r.stack : r.error;
    }

    // Looked up by name in SetUp and not released by the fixture.
    FileSystemDevice* device_ = nullptr;
};

TEST_F(ResourceDeviceTest, FontNamesAndCategoriesWithoutADatabaseEntry)
{
    put("res/PSres.dir", "PS-Resources-1.0\nFontOutline\n.\nFontOutline\nX=x.font\n.\n");
    put("res/x.font", "outline");
    // Font and FontOutline reach the same entry, and a name without a category is taken as a font.
    for (const char* name : {"Font/X", "FontOutline/X", "X"})
        EXPECT_EQ(read(name), "(outline)") << name;
    // Not in the database: the file named after the key in the first
    // directory that has it; the category takes no part in the path.
    put("more/Y", "second directory");
    EXPECT_EQ(read("Encoding/Y"), "(second directory)");
    // A CID font the database does not list is never looked for on disk.
    put("res/Z", "cid");
    // Opening the same file under another category proves that it exists, so the CIDFont failure
    // below comes from the category.
    EXPECT_EQ(read("Encoding/Z"), "(cid)");
    EXPECT_EQ(read("CIDFont/Z"), "undefinedfilename");
    EXPECT_EQ(read("Encoding/Nothing"), "undefinedfilename");
}

TEST_F(ResourceDeviceTest, SegmentedFontOutlinesReadAsPlainBytes)
{
    // The explicit lengths keep the zero bytes, at which a plain literal would end.
    const std::string segmented = std::string("\x80\x01\x04\x00\x00\x00", 6) + "text" +
                                  std::string("\x80\x02\x03\x00\x00\x00", 6) + "bin" + std::string("\x80\x03", 2);
    put("res/PSres.dir", "PS-Resources-1.0\nFontOutline\n.\nFontOutline\nS=s.pfb\n.\n");
    put("res/s.pfb", segmented);
    // Encoding has no entry in the database, so Encoding/S falls back to the file named after the
    // key and needs a copy under that name.
    put("res/S", segmented);
    EXPECT_EQ(read("Font/S"), "(textbin)");
    // Any other category's file is read as it is.
    EXPECT_EQ(read("Encoding/S"), "(" + segmented + ")");
}

TEST_F(ResourceDeviceTest, KeysAndDatabasePathsStayInsideTheDisk)
{
    // A file beside the disk folder that a key could climb to.
    std::filesystem::create_directories(root_ / "outside");
    // The temporary stream closes at the end of the statement, so the text is on the disk before
    // the reads begin.
    std::ofstream(root_ / "outside" / "secret") << "secret";
    put("res/PSres.dir",
        "PS-Resources-1.0\nProcSet\n.\nProcSet\nClimb==../../../outside/secret\nAbsolute==" +
            (root_ / "outside" / "secret").string() + "\n.\n");
    // Covers climbing out by "..", an absolute path, a drive prefix, a backslash, and two
    // harmless-looking keys whose database values point outside. Those values use the double
    // equals sign, so they reach the check without the root in front.
    for (const char* name : {"ProcSet/../../../outside/secret", "ProcSet/..", "ProcSet//etc/passwd",
                             "ProcSet/C:secret", "ProcSet/a\\\\b", "Font/../x", "ProcSet/Climb", "ProcSet/Absolute"}) {
        EXPECT_EQ(read(name), "invalidfileaccess") << name;
        // Asking for the status raises no error for such a name; it answers false, as for a file
        // that does not exist.
        PSRun r = run((std::string("clear (%genericresource%") + name + ") status").c_str());
        EXPECT_EQ(r.stack, "false") << name;
    }
}

TEST_F(ResourceDeviceTest, AccessModesAndUnsupportedProcedures)
{
    // The file exists, so the failures below are due to the access text and not to a missing file.
    put("res/A", "a");
    for (const char* access : {"r+", "w+", "a", "", "w"}) {
        PSRun r = run((std::string("clear (%genericresource%ProcSet/A) (") + access + ") file").c_str());
        EXPECT_EQ(r.error, "invalidfileaccess") << access;
    }
    // Removing and renaming fail with different errors, so the two codes are not interchangeable.
    EXPECT_EQ(raised([&] { device_->procs->remove(device_, "ProcSet/A"); }), kErrCodeInvalidFileAccess);
    EXPECT_EQ(raised([&] { device_->procs->rename(device_, "ProcSet/A", "ProcSet/B"); }), kErrCodeUndefined);
    // Starts with nonzero values, so the zeros below show that params() stored them.
    std::int32_t sizes[2] = {5, 5};
    device_->procs->params(device_, sizes);
    EXPECT_EQ(sizes[0], 0);
    EXPECT_EQ(sizes[1], 0);
    device_->procs->mount(device_);
    FileDeviceStatus st{};
    device_->procs->status(device_, "ProcSet/A", &st);
    EXPECT_EQ(st.size, 1);
    EXPECT_EQ(st.pages, 1);
    EXPECT_EQ(raised([&] { device_->procs->status(device_, "ProcSet/None", &st); }), kErrCodeUndefinedFilename);
}

// Answers 0 each time, so the enumeration runs to its end.
int collectName(const char* name, void* data)
{
    static_cast<std::vector<std::string>*>(data)->emplace_back(name);
    return 0;
}

TEST_F(ResourceDeviceTest, EnumerationOfDatabaseEntries)
{
    put("res/PSres.dir",
        "PS-Resources-1.0\nFontOutline\nEncoding\n.\nFontOutline\nTimes=t\nHelvetica=h\n.\nEncoding\nE=e\n.\n");
    // Could be opened as Encoding/Unlisted, but enumeration walks the database and not the
    // directory, so it is missing from the results below.
    put("res/Unlisted", "");
    std::vector<std::string> names;
    EXPECT_EQ(device_->procs->enumerate(device_, "%genericresource%FontOutline/*", collectName, &names), 0);
    // Entries of FontOutline are reported under the category Font, whichever of the two names the
    // pattern used.
    EXPECT_EQ(names, (Results{"%genericresource%Font/Times", "%genericresource%Font/Helvetica"}));
    names.clear();
    // Nothing after the slash means every key, just as "*" does.
    device_->procs->enumerate(device_, "%genericresource%Encoding/", collectName, &names);
    EXPECT_EQ(names, Results{"%genericresource%Encoding/E"});
    // A device prefix longer than any fixed scratch.
    names.clear();
    std::string prefix = "%" + std::string(3000, 'p') + "%";
    device_->procs->enumerate(device_, (prefix + "Encoding/*").c_str(), collectName, &names);
    // The prefix comes back exactly as the caller wrote it, all 3002 characters, rather than as
    // the device's own name.
    EXPECT_EQ(names, Results{prefix + "Encoding/E"});
    names.clear();
    PSRun r = run("(%genericresource%Font/T*) {note} 100 string filenameforall");
    EXPECT_EQ(notes(), Results{"%genericresource%Font/Times"});
}

// ---- The parameters of the resource layer ------------------------------------------------

TEST_F(ResourceDbTest, GenericResourceDirNullMakesTheOperatorPushNull)
{
    resourcePackageInit(2);
    ParamValue v{};
    ASSERT_EQ(paramGet("system", "GenericResourceDir", &v), 1);
    EXPECT_STREQ(v.text, "Resource/");
    // Binds the operators to names of the test's own, so that the PostScript text below can call
    // them.
    defineOperator("genericdir", genericResourceDirOp);
    defineOperator("pathsep", genericResourcePathSepOp);
    EXPECT_EQ(run("genericdir pathsep").stack, "(Resource/) (/)");
    // Both spellings select null, and the parameter reads back as "%null" in either case.
    for (const char* unset : {"%null", "%null%"}) {
        ParamItem item{"GenericResourceDir", {}};
        item.value.text = unset;
        paramSetOne("system", &item, 1, 0);
        EXPECT_EQ(run("clear genericdir").stack, "null") << unset;
        ASSERT_EQ(paramGet("system", "GenericResourceDir", &v), 1);
        EXPECT_STREQ(v.text, "%null");
    }
    // Null is not a final state: a later text replaces it and the operator pushes a string again.
    ParamItem item{"GenericResourceDir", {}};
    item.value.text = "Elsewhere/";
    paramSetOne("system", &item, 1, 0);
    EXPECT_EQ(run("clear genericdir").stack, "(Elsewhere/)");
}

} // namespace
} // namespace resourceDbTest
