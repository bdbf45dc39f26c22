/*
 * Asks the kernel over netlink for the nftables generation number and pairs it with the inode of
 * the network namespace, because the number has meaning only within one namespace. One request
 * gets one reply, which libmnl passes to OnGen and then, attribute by attribute, to OnGenAttr,
 * which fills the optional behind the data pointer. A failed step yields nothing, never a partial
 * value.
 */
#include "intern/firewall/generation.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>

#include <vector>

namespace palvenor::firewall {
namespace {

int OnGenAttr(const nlattr* attr, void* data) {
  // The id arrives in network byte order. An attribute of another type or size is skipped, leaving
  // the optional empty.
  if (mnl_attr_get_type(attr) == NFTA_GEN_ID && mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) {
    *static_cast<std::optional<uint32_t>*>(data) = ntohl(mnl_attr_get_u32(attr));
  }
  return MNL_CB_OK;
}

int OnGen(const nlmsghdr* nlh, void* data) {
  // The high byte of the type is the subsystem and the low byte the message: 0x0a0f & 0xff gives
  // 0x0f, NFT_MSG_NEWGEN.
  if ((nlh->nlmsg_type & 0xff) != NFT_MSG_NEWGEN) return MNL_CB_OK;
  mnl_attr_parse(nlh, sizeof(nfgenmsg), OnGenAttr, data);
  return MNL_CB_OK;
}

std::optional<RulesetGeneration> ReadOverNetlink() {
  // The namespace of this thread, which is also the one of the socket below.
  struct stat ns {};
  if (::stat("/proc/thread-self/ns/net", &ns) != 0) return std::nullopt;
  mnl_socket* nl = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (nl == nullptr) return std::nullopt;
  // Closes the socket on every return below.
  struct Closer {
    mnl_socket* nl;
    ~Closer() { mnl_socket_close(nl); }
  } closer{nl};
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) return std::nullopt;

  // The reply overwrites the request in this buffer, so seq is kept in its own variable for
  // matching.
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETGEN;
  nlh->nlmsg_flags = NLM_F_REQUEST;
  const uint32_t seq = static_cast<uint32_t>(time(nullptr));
  nlh->nlmsg_seq = seq;
  auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  nfg->nfgen_family = AF_UNSPEC;
  nfg->version = NFNETLINK_V0;
  nfg->res_id = 0;
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return std::nullopt;

  std::optional<uint32_t> id;
  const ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  // Fails on a netlink error message or on a sequence or port number that does not match the
  // request.
  if (mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, mnl_socket_get_portid(nl), OnGen, &id) < 0) {
    return std::nullopt;
  }
  if (!id) return std::nullopt;
  return RulesetGeneration{.netns = static_cast<uint64_t>(ns.st_ino), .id = *id};
}

}  // namespace

std::optional<RulesetGeneration> CurrentRulesetGeneration() { return ReadOverNetlink(); }

}  // namespace palvenor::firewall
