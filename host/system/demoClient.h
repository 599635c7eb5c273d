// The demonstration producer of the job protocol: run by name from the
// console, it sends the start page to a spooler as a TCP/IP job for print
// queue 1, the way every network listener talks to its consumer.
#pragma once

// 0 once the spooler has ended the job; -1 when no queue, spooler or file
// could be had.
int demoClientMain();
