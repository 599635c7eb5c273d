// Tests of eexec and the encrypted, error and segmented-font streams:
// binary or hexadecimal cipher text told apart, decryption by getc and by
// read items, the close that closes the source and ends systemdict, files
// written encrypted and read back, the error stream's buffer, and Type 1
// font files (text with binary eexec, and segmented) that decrypt alike.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "filterFixture.h"
#include "interp/objects/dict.h"
#include "interp/streams/cryptStream.h"
#include "interp/streams/errorStream.h"
#include "interp/streams/pfbStream.h"

namespace cryptStreamTest {
namespace {

// Cipher text of the published Type 1 recurrence.
std::string encrypt(const std::string& plain, std::uint16_t key = kEexecKey)
{
    std::string out;
    for (unsigned char p : plain) {
        // The high byte of the key masks the plain byte: with key 36815 (0x8FCF), 'a' (0x61)
        // becomes 0x61 ^ 0x8F = 0xEE. The key then moves on by the cipher byte, which a reader has
        // too.
        std::uint8_t c = std::uint8_t(p ^ (key >> 8));
        key = cryptKeyNext(key, c);
        out += char(c);
    }
    return out;
}

std::string hexOf(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned, since a negative char would give an index outside digits.
    // Each byte makes two digits, the high one first.
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string decrypt(const std::string& cipher, std::uint16_t key = kEexecKey)
{
    std::string out;
    for (unsigned char c : cipher) {
        out += char(c ^ (key >> 8));
        // The key advances by the cipher byte c and not by the decrypted one, just as in encrypt;
        // otherwise the two would part after the first byte.
        key = cryptKeyNext(key, c);
    }
    return out;
}

class CryptTest : public FileHarness {
protected:
    void SetUp() override
    {
        FileHarness::SetUp();
        defineOperator("eexec", eexecOp);
        // systemdict holds itself under its own name, so that the test programs can compare it
        // with currentdict.
        dictPutNoCheck(systemdict, name("systemdict"), systemdict);
        defineOperator("currentdict", [] {
            PSObject d;
            dictStackTop(&d);
            opStackPush(d);
        });
    }

public:
    // A string object of the bytes.
    PSObject bytesObject(const std::string& b)
    {
        PSObject s;
        vmAllocString(std::uint32_t(b.size()), &s);
        // An empty string has no bytes to copy, so its arena address is not used.
        if (!b.empty())
            std::memcpy(arenaAt<std::uint8_t>(s.value), b.data(), b.size());
        clearRecent();
        return s;
    }

    // eexec over the operand without running it: the decryption file.
    PSObject begin(const PSObject& operand, bool systemdictToo = false, std::uint16_t key = kEexecKey)
    {
        // eexecBegin leaves the decryption file on the execution stack, where the interpreter
        // would run it. Popping it lets a test read it by hand. If an error is raised, its name is
        // reported and the caller gets NullObject.
        opStackPush(operand);
        PSObject file = NullObject;
        EXPECT_EQ(raisedName([&] {
                      eexecBegin(key, systemdictToo);
                      stackPopObject(executionStack, &file);
                  }),
                  "");
        return file;
    }

    // The decrypted private part of a font file, up to and with
    // "closefile".
    std::string privatePart(StreamRecord* fontFile)
    {
        // Reads one byte at a time and stops right after "eexec", so that the stream stands where
        // eexec itself would take over.
        std::string seen;
        for (int c; (c = streamGetc(fontFile)) >= 0;) {
            seen += char(c);
            if (seen.size() >= 5 && seen.compare(seen.size() - 5, 5, "eexec") == 0)
                break;
        }
        PSObject f;
        fileObjectFromStream(fontFile, false, &f);
        StreamRecord* s = fileObjectStream(begin(f));
        std::string out;
        for (int c; (c = streamGetc(s)) >= 0;) {
            out += char(c);
            // Stops at "closefile" because the encrypted part ends there; a font file goes on with
            // a clear trailer, which would only decrypt to noise.
            if (out.size() >= 9 && out.compare(out.size() - 9, 9, "closefile") == 0)
                break;
        }
        return out;
    }

    static std::string readAll(StreamRecord* s)
    {
        std::string out;
        for (int c; (c = streamGetc(s)) >= 0;)
            out += char(c);
        return out;
    }
};

TEST_F(CryptTest, EightHexDigitsDecryptAsHexadecimalAnythingElseAsBinary)
{
    // The first four plain bytes are the random lead that eexec drops, so the text expected is
    // plain.substr(4).
    const std::string plain = "1234(hidden) note";
    const std::string cipher = encrypt(plain);
    // Hexadecimal, with white space before it and inside it.
    std::string hex = hexOf(cipher);
    // Twelve digits are six whole bytes, so the white space falls after the eight digits that
    // decide the form and must be skipped during decryption.
    hex.insert(12, "\n  ");
    PSObject source = bytesObject(" \t\r\n" + hex);
    PSObject f = begin(source);
    StreamRecord* s = fileObjectStream(f);
    EXPECT_STREQ(s->streamClass->name, "CryptHex");
    // Execute-only access lets the interpreter run the decrypted text while a program cannot read
    // it through the file object.
    EXPECT_EQ(objectAccess(f), kAccessExecuteOnly);
    EXPECT_TRUE(objectExecutable(f));
    EXPECT_EQ(readAll(s), plain.substr(4));

    // Binary: the four bytes read decide, and they are consumed.
    f = begin(bytesObject(cipher));
    s = fileObjectStream(f);
    EXPECT_STREQ(s->streamClass->name, "CryptBin");
    EXPECT_EQ(cryptStreamIsBinary(s), 1);
    EXPECT_EQ(readAll(s), plain.substr(4));

    // Four hexadecimal digits and a space: binary, five bytes consumed.
    f = begin(bytesObject("1234 rest of it"));
    s = fileObjectStream(f);
    EXPECT_STREQ(s->streamClass->name, "CryptBin");
    std::uint16_t key = kEexecKey;
    // The space is the fifth byte taken as cipher text, so the key must have moved over it too and
    // the plain text begins at the 'r' of "rest".
    for (char c : std::string("1234 "))
        key = cryptKeyNext(key, std::uint8_t(c));
    EXPECT_EQ(cryptStreamGetKey(s), key) << "the key advanced over five bytes";
    EXPECT_EQ(readAll(s), decrypt("rest of it", key));
    stackClear(operandStack);
}

TEST_F(CryptTest, EexecRunsTheDecryptedTextAndItsCloseEndsSystemdict)
{
    // "abcd" is the dropped lead. The clear text after the digits still runs, because closefile
    // ends the decryption and leaves font.ps open; the missing "still systemdict" note shows that
    // the close took systemdict off the stack.
    put("font.ps", "(before) note currentfile eexec\n" + hexOf(encrypt("abcd(inside) note currentdict systemdict eq "
                                                                       "{(on systemdict) note} if "
                                                                       "currentfile closefile\n")) +
                       "\n(after) note currentdict systemdict eq {(still systemdict) note} if\n");
    PSRun r = run("(font.ps) (r) file cvx exec");
    EXPECT_EQ(r.error, "") << r.stack;
    EXPECT_EQ(notes(), (std::vector<std::string>{"before", "inside", "on systemdict", "after"}));

    // eexec over a string of binary cipher text runs it too.
    notes().clear();
    PSObject cipher = bytesObject(encrypt("wxyz(from a string) note"));
    dictPutNoCheck(userdict, name("cipher"), cipher);
    // Changed only after the first put, so the entry "cipher" stays readable and just "hidden" has
    // no access.
    objectSetAccess(cipher, kAccessNone);
    dictPutNoCheck(userdict, name("hidden"), cipher);
    r = run("cipher eexec");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(notes(), std::vector<std::string>{"from a string"});

    const struct {
        const char* program;
        const char* error;
    } cases[] = {
        {"1 eexec", "typecheck"},
        {"hidden eexec", "invalidaccess"},
        {"(w.txt) (w) file eexec", "invalidaccess"},
        {"(w.txt) (w+) file eexec", "invalidfileaccess"},
    };
    for (const auto& c : cases) {
        r = run(c.program);
        EXPECT_EQ(r.error, c.error) << c.program;
        // A failed program can leave its operands behind; they must not reach the next case.
        run("clear");
    }
}

TEST_F(CryptTest, ClosingAtTheEndOfTheDataClosesTheSourceAndEndsSystemdictOnlyOnTop)
{
    const std::string cipher = encrypt("abcdtext");
    // Closed before the end: the source stays open.
    PSObject f = begin(bytesObject(cipher));
    StreamRecord* s = fileObjectStream(f);
    // The class data starts with the file object of the source. It is copied before the close, as
    // the decryption stream cannot be asked for it afterwards.
    PSObject early = *reinterpret_cast<PSObject*>(streamClassData(s));
    // One of the four text bytes is read, so the stream is closed short of its end.
    streamGetc(s);
    fileObjectClose(f, false);
    EXPECT_TRUE(fileObjectValid(early)) << "not at its end: left open";
    fileObjectClose(early, true);

    // At the end: closed with it; systemdict ends when it is on top.
    std::int32_t depth = stackDepth(dictionaryStack);
    // The second argument makes eexec push systemdict, hence the depth one higher.
    f = begin(bytesObject(cipher), true);
    s = fileObjectStream(f);
    PSObject sourceFile = *reinterpret_cast<PSObject*>(streamClassData(s));
    EXPECT_EQ(stackDepth(dictionaryStack), depth + 1);
    // Reading to the end is what makes the following close take the source with it.
    EXPECT_EQ(readAll(s), "text");
    fileObjectClose(f, false);
    EXPECT_FALSE(fileObjectValid(sourceFile));
    EXPECT_EQ(stackDepth(dictionaryStack), depth);

    // Another dictionary on top: systemdict stays.
    f = begin(bytesObject(cipher), true);
    PSObject other;
    dictCreate(1, &other);
    // Hides systemdict under another dictionary. The close then leaves both in place, depth + 1 +
    // 1, and the test takes them off itself.
    dictStackBegin(other);
    fileObjectClose(f, false);
    EXPECT_EQ(stackDepth(dictionaryStack), depth + 2);
    dictStackEnd();
    dictStackEnd();
}

TEST_F(CryptTest, ReadItemsDecryptsInPlaceWithThePushedBackByte)
{
    const std::string plain = "abcdThe quick brown fox";
    // Both forms must behave alike, so the same reads run over binary and over hexadecimal data.
    for (bool hex : {false, true}) {
        std::string data = hex ? hexOf(encrypt(plain)) : encrypt(plain);
        PSObject f = begin(bytesObject(data));
        StreamRecord* s = fileObjectStream(f);
        int first = streamGetc(s);
        EXPECT_EQ(first, 'T');
        EXPECT_EQ(s->streamClass->ungetc(first, s), 'T');
        EXPECT_EQ(s->streamClass->ungetc('x', s), -1) << "one byte at most";
        char buffer[32] = {};
        // Four items of four bytes are the 16 characters "The quick brown "; the first comes from
        // the byte given back, the others from the source.
        EXPECT_EQ(s->streamClass->readItems(buffer, 4, 4, s), 4);
        EXPECT_EQ(std::string(buffer, 16), "The quick brown ");
        // Only "fox" is left for items of two bytes. The unfinished second item counts as well, so
        // the answer is rounded up to 2.
        EXPECT_EQ(s->streamClass->readItems(buffer, 2, 4, s), 2) << "three bytes begin two items";
        EXPECT_EQ(std::string(buffer, 3), "fox");
        EXPECT_EQ(s->streamClass->bytesAvailable(s), -1);
        fileObjectClose(f, true);
    }
}

TEST_F(CryptTest, EncryptedFilesNeverLookHexadecimalAndReadBackWithTheirKey)
{
    for (std::uint16_t key : {std::uint16_t(36815), std::uint16_t(kEexecKey), std::uint16_t(1), std::uint16_t(0xFFFF)}) {
        // The lead is checked anew for each file written, so a single lucky one is not enough to
        // pass.
        for (int i = 0; i < 20; ++i) {
            StreamRecord* w = encryptingFileOpen("params.enc", key);
            ASSERT_NE(w, nullptr);
            EXPECT_STREQ(w->streamClass->name, "Encrypting");
            std::string text = "/Password 0 /StartJobPassword " + std::to_string(i) + " " + std::string(3000, 'z');
            EXPECT_EQ(w->streamClass->writeItems(text.data(), 1, int(text.size()), w), int(text.size()));
            EXPECT_EQ(w->streamClass->close(w), 0);
            std::string file = hostText("params.enc");
            // Four lead bytes stand in front of the text. An ASSERT, because the checks below cut
            // the file apart by this layout.
            ASSERT_EQ(file.size(), text.size() + 4);
            const std::string lead = file.substr(0, 4);
            // eexec skips white space before it looks at the data, so a lead starting with such a
            // byte would lose it and the key would fall out of step.
            EXPECT_EQ(std::string(" \t\r\n").find(lead[0]), std::string::npos);
            // At least one of the four bytes must not be a hexadecimal digit, or the reader could
            // take the file for hexadecimal text.
            EXPECT_NE(lead.find_first_not_of("0123456789abcdefABCDEF"), std::string::npos);
            // Read back through eexec with the same key.
            PSObject f;
            fileOpenObject(string("params.enc"), "r", &f);
            // The key has to be the one used for writing; systemdict is left alone, so the
            // dictionary stack does not change.
            PSObject d = begin(f, false, key);
            StreamRecord* s = fileObjectStream(d);
            EXPECT_STREQ(s->streamClass->name, "CryptBin");
            EXPECT_EQ(readAll(s), text);
            fileObjectClose(d, false);
        }
    }
    // A name that leads out of the file directory gives null and not a stream.
    EXPECT_EQ(encryptingFileOpen("../outside.enc", 1), nullptr);
}

// ---- The error stream ------------------------------------------------------------------

std::string drained;
// Appends by count, as the drained text comes with its size and need not end in a null.
void keep(const char* text, std::size_t n) { drained.append(text, n); }

TEST_F(CryptTest, TheErrorStreamDrainsWhenFullAndOnFlush)
{
    drained.clear();
    // The drain procedure is global state: it is set before the stream is used and set back to
    // null at the end, so that later tests do not write into drained.
    errorStreamDirectDrainSet(keep);
    StreamRecord* e = errorStreamCreate();
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(streamIsErrorStream(e));
    EXPECT_TRUE(e->flags & kStreamShared);
    // Ten bytes more than fit: the full buffer is passed on when the next byte needs room, and the
    // ten wait until the flush.
    std::string text(kErrorStreamBuffer + 10, 'e');
    e->streamClass->writeItems(text.data(), 1, int(text.size()), e);
    EXPECT_EQ(drained.size(), std::size_t(kErrorStreamBuffer)) << "one full buffer passed";
    EXPECT_EQ(e->streamClass->flushFile(e), 0);
    EXPECT_EQ(drained, text);
    // Reset throws buffered text away; finish passes it and ends.
    streamPutc('x', e);
    e->flags |= kStreamHasError;
    e->streamClass->reset(e);
    // The pointer is back at the base, so 'x' is gone; the text drained at the end has only the
    // 'y' added.
    EXPECT_EQ(e->ptr, e->base);
    EXPECT_FALSE(e->flags & kStreamHasError);
    streamPutc('y', e);
    EXPECT_EQ(e->streamClass->finish(e), 0);
    EXPECT_EQ(drained, text + "y");
    // The stream is shared, so finish must not leave it at its end, or later messages could not be
    // written.
    EXPECT_FALSE(e->flags & kStreamAtEof);
    errorStreamDirectDrainSet(nullptr);
}

// ---- Segmented font files --------------------------------------------------------------

std::string segment(int type, const std::string& data)
{
    // A header is 0x80, the type and the length in four bytes, lowest first. The ten bytes of
    // "text part " with type 1 begin 80 01 0A 00 00 00.
    std::string h = "\x80";
    h += char(type);
    // Type 3 ends the file and has neither length nor data.
    if (type != 3)
        for (int i = 0; i < 4; ++i)
            h += char((data.size() >> (8 * i)) & 0xFF);
    return h + data;
}

TEST_F(CryptTest, SegmentedDataReadsPlainAndUnsegmentedDataUnchanged)
{
    // The empty segment must be passed over and not taken for the end, and whatever follows the
    // type 3 mark must not be read.
    put("seg.pfb", segment(1, "text part ") + segment(2, std::string("\x01\x02", 2)) + segment(1, "") +
                       segment(1, " trailer") + segment(3, "") + "ignored");
    put("plain.pfa", "no segments here");
    // Mode 0 reads by getc and mode 1 by read items; both have to cross the segment borders in the
    // same way.
    for (int mode = 0; mode < 2; ++mode) {
        StreamRecord* src = fileOpenByName("seg.pfb", "r");
        EXPECT_EQ(pfbIsSegmented(src), 1);
        EXPECT_EQ(streamGetc(src), 0x80) << "the bytes looked at were given back";
        // The getc above took the first marker byte. pfbStreamOpen needs the source at the start
        // of a header, so it is put back to 0.
        src->streamClass->setPosition(src, 0, 0);
        StreamRecord* p = pfbStreamOpen(src);
        std::string got;
        if (mode == 0) {
            got = readAll(p);
        } else {
            char buffer[64];
            // Asks for 64 bytes and gets 10 + 2 + 8 = 20 in one call, the headers left out.
            int n = p->streamClass->readItems(buffer, 1, sizeof buffer, p);
            got.assign(buffer, std::size_t(n));
        }
        EXPECT_EQ(got, std::string("text part \x01\x02 trailer", 20)) << "mode " << mode;
        // Rewinding reads the segments again.
        EXPECT_GE(p->streamClass->setPosition(p, 0, 0), 0);
        EXPECT_EQ(streamGetc(p), 't');
        EXPECT_EQ(p->streamClass->close(p), 0);
    }
    StreamRecord* src = fileOpenByName("plain.pfa", "r");
    EXPECT_EQ(pfbIsSegmented(src), 0);
    // Opening data without segments works too and passes the bytes through, so a caller need not
    // tell the two kinds apart first.
    StreamRecord* p = pfbStreamOpen(src);
    EXPECT_EQ(readAll(p), "no segments here");
    p->streamClass->close(p);
}

TEST_F(CryptTest, AFontAsTextWithBinaryEexecAndAsSegmentsDecryptsAlike)
{
    const std::filesystem::path t1 = "/usr/share/fonts/type1/urw-base35/NimbusSans-Regular.t1";
    const std::filesystem::path pfb = "/usr/share/fonts/X11/Type1/NimbusSans-Regular.pfb";
    if (!std::filesystem::exists(t1) || !std::filesystem::exists(pfb))
        GTEST_SKIP() << "the font files of fonts-urw-base35 are not installed (tools/test.sh installs them)";
    // Binary mode keeps each byte as it is; a translated line end would put the key out of step in
    // the encrypted part.
    auto contents = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    put("font.t1", contents(t1));
    put("font.pfb", contents(pfb));

    StreamRecord* text = fileOpenByName("font.t1", "r");
    EXPECT_EQ(pfbIsSegmented(text), 0);
    std::string fromText = privatePart(text);

    StreamRecord* src = fileOpenByName("font.pfb", "r");
    ASSERT_EQ(pfbIsSegmented(src), 1);
    // The test for segments gave its bytes back, so the segmented stream can start on the source
    // as it stands.
    std::string fromSegments = privatePart(pfbStreamOpen(src));

    // Without a lower limit and the names looked for below, two empty or broken results would also
    // compare equal.
    EXPECT_GT(fromText.size(), 10000u);
    EXPECT_NE(fromText.find("/Private"), std::string::npos);
    EXPECT_NE(fromText.find("/CharStrings"), std::string::npos);
    EXPECT_EQ(fromText, fromSegments);
}

// With the filter package started, as in the interpreter: its collector
// hooks keep what open streams hold.
class CryptCollectTest : public FilterHarness {
protected:
    void SetUp() override
    {
        FilterHarness::SetUp();
        defineOperator("eexec", eexecOp);
        // Lets the decrypted program start a collection itself, at a moment when its own stream is
        // being read.
        defineOperator("collectgarbage", [] { gcCollectLocal(vm.localSpace); });
    }
};

TEST_F(CryptCollectTest, TheCipherTextSourceLivesThroughACollection)
{
    // The decryption stream is all that holds the file (or the string's
    // stream) it decrypts: a collection while the text runs keeps it open,
    // also while a CR before it leaves the stream waiting to drop an LF.
    for (const char* lineEnd : {" ", "\r"}) {
        SCOPED_TRACE(lineEnd);
        // The long run of blanks leaves much cipher text unread at the collection, so "(after)" is
        // reached only if the source can still be read afterwards.
        const std::string text =
            "abcd(before) note collectgarbage" + std::string(lineEnd) + std::string(20000, ' ') + "(after) note";
        notes().clear();
        put("cipher.bin", encrypt(text));
        // The file is not stored under any name, so after eexec has taken the operand only the
        // decryption stream refers to it.
        PSRun r = run("(cipher.bin) (r) file eexec");
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(notes(), (std::vector<std::string>{"before", "after"}));

        notes().clear();
        PSObject cipher;
        // Two digits for each byte of the text, so the string has exactly the size of the
        // hexadecimal form copied into it.
        vmAllocString(std::uint32_t(2 * text.size()), &cipher);
        const std::string hex = hexOf(encrypt(text));
        std::memcpy(arenaAt<std::uint8_t>(cipher.value), hex.data(), hex.size());
        clearRecent();
        // The dictionary keeps the string's bytes reachable; the stream that reads them is held by
        // the decryption stream alone, and that is what the collection puts to the test.
        def("cipher", cipher);
        r = run("cipher eexec");
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(notes(), (std::vector<std::string>{"before", "after"}));
    }
}

} // namespace
} // namespace cryptStreamTest
