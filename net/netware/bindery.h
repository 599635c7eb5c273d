// Bindery and queue services: the NCP requests through which the
// controller reads a file server's bindery (objects, properties, sets),
// serves its print queues as a queue server and reads a queued job's file.
// Every call takes the connection identifier first and returns the server's
// completion code (0 success), -1 when the connection is down or no reply
// came, or 0xFF (a local failure, or a reply too short for what it
// answers); output parameters are written only on success.
#pragma once

#include <cstdint>

// Bindery object types.
constexpr int kObjectUser = 1;
constexpr int kObjectPrintQueue = 3;
constexpr int kObjectFileServer = 4;
constexpr int kObjectPrintServer = 7;

// Completion codes the callers give meaning to.
constexpr int kNoSuchObject = 252;  // the end of a scan
constexpr int kNotInSet = 234;
constexpr int kNoQueueJob = 213;
constexpr int kQueueHalted = 218;

constexpr int kBinderyNameBytes = 48;
constexpr int kPropertyValueBytes = 128;

// A queue job record as the queue services give it.
struct QueueJobRecord {
    std::uint32_t clientStation = 0, clientTask = 0, clientId = 0, targetServerId = 0;
    std::uint8_t targetExecutionTime[6] = {};
    std::uint8_t jobEntryTime[6] = {};
    std::uint32_t jobNumber = 0;
    std::uint16_t jobType = 0, jobPosition = 0, jobControlFlags = 0;
    char jobFileName[14] = {};
    std::uint32_t jobFileHandle = 0;
    std::uint32_t serverStation = 0, serverTask = 0, serverId = 0;
    // The full record only.
    char textJobDescription[50] = {};
    std::uint8_t version = 0, tabSize = 0;
    std::uint16_t numberOfCopies = 0, printControlFlags = 0, maxLines = 0, maxChars = 0;
    char formName[13] = {};
    std::uint8_t reserved[9] = {};
    char bannerNameField[13] = {};
    char bannerFileField[13] = {};
    char headerFileName[14] = {};
    char directoryPath[80] = {};
};
// The record's bytes on the wire (from reply byte 38): up to the server ID,
// and all of it.
constexpr int kQueueRecordShortBytes = 78;
constexpr int kQueueRecordBytes = 280;

// Decodes the record in `data` (`length` bytes arrived): up to the server
// ID, or with `full` everything.  false, with nothing decoded, when the
// bytes do not hold what is asked for.
bool decodeQueueReply(const std::uint8_t* data, int length, bool full, QueueJobRecord* out);

int NWGetBinderyObjectID(int conn, const char* name, int type, std::uint32_t* objectId);
// Walks the objects of `type` matching `pattern`: *lastObjectId starts at
// 0xFFFFFFFF and follows each object found; 252 ends the scan.
int NWScanBinderyObject(int conn, const char* pattern, int type, std::uint32_t* lastObjectId, char nameOut[48],
                        int* typeOut, int* hasProperties, int* objectFlag, int* security);
int NWReadPropertyValue(int conn, const char* objectName, int objectType, const char* propertyName, int segment,
                        std::uint8_t valueOut[128], int* more, int* flags);
// 0 a member, 234 not a member.
int NWIsBinderyObjectInSet(int conn, const char* objectName, int objectType, const char* propertyName,
                           const char* memberName, int memberType);
int NWAttachQueueServerToQueue(int conn, std::uint32_t queueId);
int NWDetachQueueServerFromQueue(int conn, std::uint32_t queueId);
// The next job for this queue server, its file opened on the server: 0 with
// the record (up to the server ID) and *handle -1; 213 or 218 when none.
int rServiceQueueJobAndOpenFile(int conn, std::uint32_t queueId, int jobType, QueueJobRecord* recordOut, int* handle);
int rReadQueueJobEntry(int conn, std::uint32_t queueId, std::uint32_t jobNumber, QueueJobRecord* recordOut);
int rFinishServiceQueueJobAndFile(int conn, std::uint32_t queueId, std::uint32_t jobNumber, std::uint32_t charge);
// Up to `count` bytes of the file at `offset`: the bytes read (1..count), 0
// at the end of the file, -1 on any failure (the server's code, when it
// gave one, in *completion).
int _readFile(int conn, std::uint32_t fileHandle, std::uint8_t* buffer, std::uint32_t offset, int count,
              int* completion);
