// The frame of the AppleTalk stack: start-up, the task and its queue, the
// clock and frame hooks, the request dispatcher and the completion rule,
// the timer service and the helpers every module uses.
#include "net/appletalk/atalk.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "board/bufferLib.h"
#include "board/ether.h"
#include "board/sysClk.h"
#include "board/sysStubs.h"
#include "net/appletalk/atalkPort.h"

// Runs the AppleTalk protocols one piece of work at a time under semAtalk. A request enters
// through AtalkReq and runs on the caller's task: driver_service picks the port and the handler,
// and complete reports the result by callback or semaphore. The hooks AppleTalkClock and
// lapnetIntr post to AppleTalkQ, and AppleTalkMain turns the messages into timer and frame work.
// The current port travels in the shared ThePORT, which the dispatcher and timer_svc set and
// restore. _start_atalk must come first, then InitAtalkPort, which makes the semaphores
// synchronous requests wait on.
AtalkPort ELAP2Tab;
QLink PORTQueue;
AtalkPort* ThePORT = nullptr;
MsgQId AppleTalkQ = 0;
std::uint32_t atalk_timer_tics = 0;
SemId semAtalk = 0;
SemId semAtlib = 0;
std::uint16_t proto_config = 0;
unsigned char MyEtherAddr[6] = {};
AtalkDrops atalkDrops = {};

namespace {

constexpr int kQueueDepth = 52;
// Bounds the synchronous requests outstanding at once: with all 20 semaphores out, the next one
// gets kAtNoMemory.
constexpr int kReqSems = 20;
constexpr int kPeriodTicks = kAtalkPeriodTicks - 1; // the countdown's reload

int ticks = kPeriodTicks;
// Holds free semaphores, not requests: receiving from it borrows one, sending to it gives it back.
MsgQId AtalkReqQ = 0;
bool started = false;
bool initatalkportdone = false;
TaskId atalkTask = 0;

void at_init(AtalkRequest* block);
void at_get_net_info(AtalkRequest* block);
void at_start_timer(AtalkRequest* block);

using Handler = void (*)(AtalkRequest*);

// Null means the number is unknown, and both callers then complete the block with
// kAtUnknownRequest. Where numbers share a handler, block->code still tells them apart.
Handler handlerOf(int number)
{
    switch (number) {
    case kAtOpenPort: return at_init;
    case kAtNetInfo: return at_get_net_info;
    case kAtStartTimer: return at_start_timer;
    case kAtLapInstall: return lap_install;
    case kAtLapRead: return lap_read;
    case kAtDdpOpen: return ddp_open_socket;
    case kAtDdpClose: return ddp_close_socket;
    case kAtDdpWrite: return ddp_write;
    case kAtDdpRead: return ddp_read;
    case kAtZoneList:
    case kAtMyZone:
    case kAtLocalZones: return zip_request;
    case kAtSetMyZone: return zip_set_my_zone;
    case kAtNbpRegister: return nbp_register;
    case kAtNbpRemove: return nbp_remove;
    case kAtNbpLookup: return nbp_lookup;
    case kAtAtpOpen: return atp_open_socket;
    case kAtAtpClose: return atp_close_socket;
    case kAtAtpRequest:
    case kAtAtpRequestLater: return atp_send_request;
    case kAtAtpGetRequest: return atp_get_request;
    case kAtAtpResponse: return atp_send_response;
    case kAtAtpCancel: return atp_cancel_trans;
    default:
        if (number >= kAtAspCloseSession && number <= kAtAspAttention)
            return asp_request;
        if (number >= kAtPapOpen && number <= kAtPapCancel)
            return pap_request;
        return nullptr;
    }
}

// Counts from 1 and gives null when the list is shorter than n.
AtalkPort* nthPort(int n)
{
    QLink* l = PORTQueue.next;
    for (int i = 1; l && i < n; ++i)
        l = l->next;
    return reinterpret_cast<AtalkPort*>(l); // the link is the record's first field
}

AtalkPort* firstPort() { return nthPort(1); }

void handleFrame(unsigned char* buffer, int length)
{
    pkint(buffer, length);
    // The buffer goes back as soon as pkint returns, so a frame's bytes must be copied if they are
    // needed later.
    bufferReturn(buffer);
}

void AppleTalkMain()
{
    MsgQId q = msgQCreate(kQueueDepth, sizeof(AtalkTaskMsg), MSG_Q_PRIORITY);
    if (q == 0 || q == ERROR) {
        std::printf("Unable to create AppleTalk message Q\n");
        return;
    }
    {
        // The queue id is published only once the queue exists, because the hooks take a nonzero
        // AppleTalkQ as leave to send.
        int key = intLock();
        AppleTalkQ = q;
        intUnlock(key);
    }
    for (;;) {
        AtalkTaskMsg msg;
        // The wait happens without semAtalk, so callers' requests can run while the queue is
        // empty.
        if (msgQReceive(AppleTalkQ, &msg, sizeof msg, WAIT_FOREVER) == ERROR) {
            std::printf("AppleTalk: msgQReceive failed\n");
            return;
        }
        semTake(semAtalk, WAIT_FOREVER);
        if (msg.type == kAtMsgTimer) {
            ++atalk_timer_tics;
            timer_svc();
        } else {
            handleFrame(msg.buffer, msg.length);
        }
        semGive(semAtalk);
    }
}

// ---- Requests ----------------------------------------------------------------

void driver_service(AtalkRequest* block)
{
    if (!ThePORT)
        ThePORT = firstPort();
    AtalkPort* saved = ThePORT;
    // Selector 0 keeps the current port and 1 to 3 pick the nth on PORTQueue. For example, port 1
    // with request 3 arrives as 0x1003, giving selector 1 and number 3.
    int selector = (block->code >> kAtPortShift) & 3;
    int number = block->code & 0x3FF;
    if (selector > 0) {
        AtalkPort* p = nthPort(selector);
        if (!p) {
            complete(block, kAtNoPort);
            return;
        }
        ThePORT = p;
    }
    // Opening is the one request a closed port accepts; the others would use protocol state that
    // at_init has not set up yet.
    if (!ThePORT->open && number != kAtOpenPort) {
        ThePORT = saved;
        complete(block, kAtPortNotOpen);
        return;
    }
    // 1 marks the block as pending. It is set before the handler runs because the handler may
    // complete the block at once.
    block->result = 1;
    Handler h = handlerOf(number);
    if (h)
        h(block);
    else
        complete(block, kAtUnknownRequest);
    ThePORT = saved;
}

// The caller must hold semAtalk. Giving it up lets the AppleTalk task handle frames and timer
// periods meanwhile, so port fields may have changed on return and must be read again.
void releaseAndWait(int t)
{
    semGive(semAtalk);
    taskDelay(t);
    semTake(semAtalk, WAIT_FOREVER);
}

void init_timer()
{
    ELAP2Tab.timers.next = nullptr;
    atalk_timer_tics = 0;
    proto_config |= 0x0001;
}

// A port that is already open skips the set-up and only reports its address.
void at_init(AtalkRequest* block)
{
    AtalkPort* port = ThePORT;
    if (!port->open) {
        init_timer();
        int rc = port->init(block);
        // The link comes up first; if it fails, the block gets its code and no protocol is
        // initialised.
        if (rc != 0) {
            complete(block, rc);
            return;
        }
        init_ddp();
        init_nbp();
        init_atp();
        init_pap();
        init_zip();
        // Waits at most 10 times 10 ticks for a router to become known, leaving early when one is;
        // only if none appeared is one asked for.
        for (int i = 0; i < 10 && !port->routerNode; ++i)
            releaseAndWait(10);
        if (!port->routerNode)
            rtmp_send_request();
        if (port->flags & kPortExtended) {
            static const unsigned char star[2] = {1, '*'};
            // The zone starts as "*" from portRecordInit, so equality means no real zone has
            // arrived. This adds at most another 100 ticks, after which the open succeeds anyway.
            for (int i = 0; i < 10 && pstrEqual(port->zone, star); ++i)
                releaseAndWait(10);
        }
    }
    block->net = port->net;
    block->node = port->node;
    complete(block, 0);
    init_asp();
}

void at_get_net_info(AtalkRequest* block)
{
    AtalkPort* port = ThePORT;
    block->net = port->net;
    block->node = port->node;
    block->routerNode = port->routerNode;
    block->protoConfig = proto_config;
    // Without a buffer of at least 48 bytes the statistics are left out and the request still
    // succeeds. Words go out most significant byte first, so 48 is stored as 00 00 00 30.
    if (block->data && block->length >= 48) {
        const std::uint32_t words[7] = {48, port->stats[0], port->stats[1], 0, port->stats[2], 0, port->stats[3]};
        unsigned char* p = block->data;
        for (std::uint32_t w : words) {
            p[0] = static_cast<unsigned char>(w >> 24);
            p[1] = static_cast<unsigned char>(w >> 16);
            p[2] = static_cast<unsigned char>(w >> 8);
            p[3] = static_cast<unsigned char>(w);
            p += 4;
        }
    }
    complete(block, 0);
}

void at_start_timer(AtalkRequest* block)
{
    ReqNode* node = reqNodeNew(block);
    if (!node) {
        complete(block, kAtNoMemory);
        return;
    }
    // Converts the interval to timer periods, rounding down but never below one: 45 gives 900 / 30
    // = 30, while 1 gives 20 / 30 = 0 and is raised to 1.
    int count = block->interval * 20 / 30;
    node->countdown = count < 1 ? 1 : count;
    enqueue(&ThePORT->timers, &node->link);
}

void serveTimerRequests(AtalkPort* port)
{
    for (QLink* l = port->timers.next; l;) {
        ReqNode* node = reinterpret_cast<ReqNode*>(l);
        // Steps on before the node can be freed. A timer started by a completion routine goes in
        // at the head, so this pass does not count it down.
        l = l->next;
        if (--node->countdown <= 0) {
            AtalkRequest* block = node->req;
            // The node is unlinked and freed before the block completes, since completion hands
            // the block back to its owner.
            dequeue(&node->link);
            reqNodeFree(node);
            block->countdown = static_cast<std::int32_t>(atalk_timer_tics);
            complete(block, 0);
        }
    }
}

int portProbe(AtalkPort* port)
{
    AtalkPort* saved = ThePORT;
    ThePORT = port;
    int rc = port->probe();
    ThePORT = saved;
    return rc;
}

void portRecordInit()
{
    AtalkPort& p = ELAP2Tab;
    // Rebuilding in place returns the fields to their defaults while pointers to ELAP2Tab stay
    // valid. It also wipes the link, so the record must be queued after this call, not before.
    p.~AtalkPort();
    new (&p) AtalkPort();
    static const unsigned char broadcast[6] = {0x09, 0x00, 0x07, 0xFF, 0xFF, 0xFF};
    p.flags = kPortLongHeaders | kPortExtended | kPortAarpMapped | kPortAarpRequests;
    p.name = "EtherTalk Phase 2";
    p.version = "v1.0";
    p.probe = ENETOpen;
    p.init = ELAP2Init;
    p.transmit = ELAP2Transmit;
    p.receive = ELAP2RxTask;
    p.periodic = ELAP2Periodic;
    p.kill = ELAP2Kill;
    std::memcpy(p.broadcast, broadcast, 6);
    atalk_makestring(p.zone, "*");
}

} // namespace

// ---- Helpers ------------------------------------------------------------------

void enqueue(QLink* head, QLink* element)
{
    element->next = head->next;
    // The first element's prev is the head itself, which is why dequeue needs no head argument.
    element->prev = head;
    if (head->next)
        head->next->prev = element;
    head->next = element;
}

void dequeue(QLink* element)
{
    // The element must be on a list: prev is used untested, and it is cleared below, so an element
    // can be unlinked only once.
    element->prev->next = element->next;
    if (element->next)
        element->next->prev = element->prev;
    element->next = element->prev = nullptr;
}

ReqNode* reqNodeNew(AtalkRequest* req)
{
    ReqNode* node = new (std::nothrow) ReqNode;
    if (node)
        node->req = req;
    return node;
}

void reqNodeFree(ReqNode* node) { delete node; }

// Bits count from the low end of each byte: n = 10 is byte 1, mask 0x04. n is not checked, so a
// 32-byte map takes 0 to 255.
bool GetFlag(const unsigned char* bitmap, int n) { return (bitmap[n / 8] >> (n % 8)) & 1; }
void SetFlag(unsigned char* bitmap, int n) { bitmap[n / 8] = static_cast<unsigned char>(bitmap[n / 8] | 1 << (n % 8)); }
void ClearFlag(unsigned char* bitmap, int n)
{
    bitmap[n / 8] = static_cast<unsigned char>(bitmap[n / 8] & ~(1 << (n % 8)));
}

// Writes a length byte and then the characters, without a terminator. Text is cut at 32
// characters, so out needs up to 33 bytes.
void atalk_makestring(unsigned char* out, const char* text)
{
    std::size_t n = std::strlen(text);
    if (n > kAtZoneMax)
        n = kAtZoneMax;
    out[0] = static_cast<unsigned char>(n);
    std::memcpy(out + 1, text, n);
}

bool pstrEqual(const unsigned char* a, const unsigned char* b) { return a[0] == b[0] && !std::memcmp(a + 1, b + 1, a[0]); }

void pstrCopy(unsigned char* out, const unsigned char* in)
{
    // A length byte above 32 is cut, so 40 copies 32 characters and stores 32 as the length.
    int n = in[0] > kAtZoneMax ? kAtZoneMax : in[0];
    out[0] = static_cast<unsigned char>(n);
    std::memcpy(out + 1, in + 1, static_cast<std::size_t>(n));
}

void complete(AtalkRequest* block, int result)
{
    block->result = result;
    // SyncComplete is called whatever the result, but other routines only for a final one, zero or
    // negative. The block belongs to its owner again afterwards, so callers must not touch it.
    if (block->completion == SyncComplete)
        SyncComplete(block);
    else if (block->completion && result <= 0)
        block->completion(block);
}

// Its address also serves as the mark of a synchronous request, which AtalkReq and complete
// compare against.
void SyncComplete(AtalkRequest* block) { semGive(block->sem); }

void stack_request(AtalkRequest* block, int code, AtalkCompletion completion)
{
    block->code = code;
    block->completion = completion;
    block->result = 1;
    Handler h = handlerOf(code & 0x3FF);
    if (h)
        h(block);
    else
        complete(block, kAtUnknownRequest);
}

void timer_svc()
{
    AtalkPort* saved = ThePORT;
    for (QLink* l = PORTQueue.next; l; l = l->next) {
        AtalkPort* port = reinterpret_cast<AtalkPort*>(l);
        if (!port->open)
            continue;
        // The calls below, apart from serveTimerRequests, get no port argument, so ThePORT must be
        // set before them.
        ThePORT = port;
        port->receive(nullptr, 0);
        port->periodic();
        serveTimerRequests(port);
        ddp_timer();
        rtmp_timer();
        nbp_timer();
        atp_timer();
        pap_timer();
    }
    ThePORT = saved;
}

// Takes no mutex itself and does not call timer_svc: the period is counted in atalk_timer_tics,
// but no protocol timer runs for it.
bool atalkServeOnePeriod()
{
    for (;;) {
        AtalkTaskMsg msg;
        if (msgQReceive(AppleTalkQ, &msg, sizeof msg, WAIT_FOREVER) == ERROR) {
            std::printf("AppleTalk: msgQReceive failed\n");
            return false;
        }
        if (msg.type == kAtMsgTimer) {
            ++atalk_timer_tics;
            return true;
        }
        AtalkPort* saved = ThePORT;
        handleFrame(msg.buffer, msg.length);
        ThePORT = saved;
    }
}

// ---- Start-up and hooks -----------------------------------------------------------

int _start_atalk(void*)
{
    if (started)
        return 0;
    // The hooks may go in before the queue exists: while AppleTalkQ is 0 the clock does nothing
    // and lapnetIntr returns the buffer.
    tessanClockPtr = AppleTalkClock;
    lapnetIntrPtr = lapnetIntr;
    is_appletalkPtr = is_appletalk;
    std::printf("\nEnhanced ZT5-AppleTalk Driver 5.0-PN-286F b1\n");
    portRecordInit();
    PORTQueue.next = nullptr;
    enqueue(&PORTQueue, &ELAP2Tab.link);
    for (QLink* l = PORTQueue.next; l; l = l->next) {
        // A failed probe leaves started false, so requests are refused and a later call tries the
        // whole start again.
        if (portProbe(reinterpret_cast<AtalkPort*>(l)) != 0) {
            std::printf("Load Aborted\n");
            return 1;
        }
    }
    ThePORT = firstPort();
    std::printf("\nDefault Port: %s %s\n", ThePORT->name, ThePORT->version);
    // Both mutexes must exist before the task is spawned, because AppleTalkMain takes semAtalk for
    // its first message.
    semAtalk = semMCreate(SEM_Q_FIFO);
    semAtlib = semMCreate(SEM_Q_FIFO);
    atalkTask = taskSpawn("AppleTalk", 5, 0x10, 15360, AppleTalkMain);
    eEnableAtalk = 1;
    started = true;
    return 0;
}

int InitAtalkPort(int port, int netHint, int nodeHint)
{
    if (initatalkportdone)
        return 0;
    if (!started)
        return kAtPortNotOpen;
    if (AtalkReqQ == 0) {
        AtalkReqQ = msgQCreate(kReqSems, sizeof(SemId), MSG_Q_FIFO);
        for (int i = 0; i < kReqSems; ++i) {
            // Created empty, so that the waiting caller blocks until SyncComplete gives the
            // semaphore.
            SemId s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
            msgQSend(AtalkReqQ, &s, sizeof s, NO_WAIT, MSG_PRI_NORMAL);
        }
    }
    // A block on the stack will do because the synchronous request does not return while the block
    // is still in use.
    AtalkRequest block;
    block.net = static_cast<std::uint16_t>(netHint);
    block.node = static_cast<std::uint8_t>(nodeHint);
    int rc = AtalkPortSyncReq(port, &block, kAtOpenPort);
    initatalkportdone = true;
    return rc;
}

int AtalkReq(AtalkRequest* block, int code, AtalkCompletion completion)
{
    block->code = code;
    block->completion = completion;
    bool sync = completion == SyncComplete;
    // On these early returns the completion routine is not called; the return value is the only
    // report.
    if (!started || (sync && AtalkReqQ == 0)) {
        // Nothing to serialise on yet: the stack has not been started.
        block->result = kAtPortNotOpen;
        return block->result;
    }
    if (sync && msgQReceive(AtalkReqQ, &block->sem, sizeof block->sem, NO_WAIT) == ERROR) {
        block->result = kAtNoMemory;
        return block->result;
    }
    semTake(semAtalk, WAIT_FOREVER);
    driver_service(block);
    // The mutex must be free before the wait below: a request that completes later depends on
    // frames or timer periods handled under it.
    semGive(semAtalk);
    if (sync) {
        semTake(block->sem, WAIT_FOREVER);
        // The take above has emptied the semaphore again, so it goes back ready for the next
        // request.
        msgQSend(AtalkReqQ, &block->sem, sizeof block->sem, NO_WAIT, MSG_PRI_NORMAL);
    }
    // For an asynchronous request this may still be 1, meaning pending.
    return block->result;
}

int AtalkSyncReq(AtalkRequest* block, int code) { return AtalkReq(block, code, SyncComplete); }

int AtalkPortReq(int port, AtalkRequest* block, int code, AtalkCompletion completion)
{
    return AtalkReq(block, (port << kAtPortShift) | code, completion);
}

int AtalkPortSyncReq(int port, AtalkRequest* block, int code)
{
    return AtalkReq(block, (port << kAtPortShift) | code, SyncComplete);
}

void AppleTalkClock()
{
    if (AppleTalkQ == 0)
        return;
    // Reloaded with 50, the count is seen as 50 down to 1 over fifty calls and as 0 on the next,
    // so one message goes out every 51 ticks.
    if (ticks-- == 0) {
        ticks = kPeriodTicks;
        AtalkTaskMsg msg{kAtMsgTimer, 0, nullptr};
        // A hook must not block, so when the queue is full this period's message is simply lost.
        msgQSend(AppleTalkQ, &msg, sizeof msg, NO_WAIT, MSG_PRI_NORMAL);
    }
}

void lapnetIntr(int, unsigned char* buffer, int length)
{
    AtalkTaskMsg msg{kAtMsgFrame, length, buffer};
    // A successful send passes the buffer to the AppleTalk task, which returns it after handling.
    // If it cannot be queued it must be returned here, or it would be lost to the pool.
    if (AppleTalkQ == 0 || msgQSend(AppleTalkQ, &msg, sizeof msg, NO_WAIT, MSG_PRI_NORMAL) == ERROR) {
        ++atalkDrops.queueFull;
        bufferReturn(buffer);
    }
}

// Byte 14 follows the 14-byte Ethernet header, and 0xAA there is the SNAP service access point.
// Other SNAP traffic matches too, and the frame must hold at least 15 bytes.
int is_appletalk(unsigned char* frame) { return frame[14] == 0xAA ? 1 : 0; }

namespace {

// Frees the nodes only; their request blocks are neither completed nor freed.
void freeNodes(QLink* head)
{
    while (QLink* l = head->next) {
        dequeue(l);
        reqNodeFree(reinterpret_cast<ReqNode*>(l));
    }
}

} // namespace

void atalkReset()
{
    // Lookups end (their blocks may be the stack's own); the other queues
    // only hold the callers' blocks.
    while (QLink* l = ELAP2Tab.aarpPending.next) {
        // The block pointer is fetched before its node is freed, and the loop starts from the head
        // each time because a completion routine may change the list.
        AtalkRequest* block = reinterpret_cast<ReqNode*>(l)->req;
        dequeue(l);
        reqNodeFree(reinterpret_cast<ReqNode*>(l));
        complete(block, kAtPortNotOpen);
    }
    // The protocols' own records go first: they hold DDP reads.
    ThePORT = &ELAP2Tab;
    asp_reset();
    pap_reset();
    atp_reset();
    nbp_reset();
    zip_reset();
    for (QLink* head : {&ELAP2Tab.timers, &ELAP2Tab.lapReaders, &ELAP2Tab.ddpReaders})
        freeNodes(head);
    if (atalkTask && taskIdVerify(atalkTask) == OK)
        taskDelete(atalkTask);
    atalkTask = 0;
    AppleTalkQ = 0;
    AtalkReqQ = 0;
    semAtalk = semAtlib = 0;
    started = initatalkportdone = false;
    ticks = kPeriodTicks;
    ThePORT = nullptr;
    // The list is emptied before portRecordInit wipes the record's link, and _start_atalk queues
    // the port afresh.
    PORTQueue.next = nullptr;
    atalk_timer_tics = 0;
    proto_config = 0;
    atalkDrops = {};
    elap2_length_error = 0;
    elapLoadReset();
    portRecordInit();
}
