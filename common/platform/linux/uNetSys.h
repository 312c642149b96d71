#pragma once
// BSD sockets: the system headers, and the socket type the facility names.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "common/platform/uSocketType.h"
