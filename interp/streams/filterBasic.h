// The ASCII, run-length, null and subfile filters: ASCIIHexEncode,
// ASCII85Encode, RunLengthEncode, NullEncode, ASCIIHexDecode,
// ASCII85Decode, RunLengthDecode and SubFileDecode.
#pragma once

void asciiHexEncodeNew();
void ascii85EncodeNew();
void runLengthEncodeNew();
void nullEncodeNew();
void asciiHexDecodeNew();
void ascii85DecodeNew();
void runLengthDecodeNew();
void subFileDecodeNew();
