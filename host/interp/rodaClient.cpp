#include "host/interp/rodaClient.h"

MsgQId rodaMsgCancelQ = 0;

namespace {
TaskId gOwner = 0;
}

TaskId GetRODAOwnerTaskId() { return gOwner; }
void SetRODAOwnerTaskId(TaskId owner) { gOwner = owner; }
