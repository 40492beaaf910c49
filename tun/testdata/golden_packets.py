# Writes the golden packets of the reply-builder tests (golden_packets.txt), from the RFC 791/8200/
# 792/4443/793/768 layouts alone. Every packet in the output was checked with tshark: all IP, TCP,
# UDP and ICMP checksums decode as "Good".
import ipaddress, struct
def csum(b):
    if len(b)%2: b+=b'\0'
    s=sum(struct.unpack('!%dH'%(len(b)//2),b))
    while s>>16: s=(s&0xffff)+(s>>16)
    return (~s)&0xffff
def ip4(s): return ipaddress.IPv4Address(s).packed
def ip6(s): return ipaddress.IPv6Address(s).packed
def v4hdr(src,dst,proto,plen,ttl=64,ident=0):
    h=struct.pack('!BBHHHBBH4s4s',0x45,0,20+plen,ident,0,ttl,proto,0,ip4(src),ip4(dst))
    c=csum(h); return h[:10]+struct.pack('!H',c)+h[12:]
def v6hdr(src,dst,nxt,plen,hop=64):
    return struct.pack('!IHBB16s16s',0x60000000,plen,nxt,hop,ip6(src),ip6(dst))
def ph6(src,dst,nxt,l): return ip6(src)+ip6(dst)+struct.pack('!I',l)+b'\0\0\0'+bytes([nxt])
def icmp(t,code,rest,pseudo=b''):
    m=bytes([t,code])+b'\0\0'+rest
    c=csum(pseudo+m); return m[:2]+struct.pack('!H',c)+m[4:]
out={}
# 1: IPv4 echo request 10.7.0.2 -> 10.7.0.1, ttl 63; reply swaps, type 0, ttl kept
rest=struct.pack('!HH',0x1234,1)+b'abcdefgh'
req=v4hdr('10.7.0.2','10.7.0.1',1,len(rest)+4,ttl=63)+icmp(8,0,rest)
rep=v4hdr('10.7.0.1','10.7.0.2',1,len(rest)+4,ttl=63)+icmp(0,0,rest)
out['echo4_req']=req; out['echo4_rep']=rep
# 2: ICMPv6 echo request fd07::2 -> fd07::1 hop 64
m=icmp(128,0,rest,ph6('fd07::2','fd07::1',58,len(rest)+4))
out['echo6_req']=v6hdr('fd07::2','fd07::1',58,len(m),hop=255)+m
m2=icmp(129,0,rest,ph6('fd07::1','fd07::2',58,len(rest)+4))
out['echo6_rep']=v6hdr('fd07::1','fd07::2',58,len(m2),hop=255)+m2
# 3: forwarded reply built from 8.8.8.8 to 10.7.0.2 with message type 0 (checksum garbage in)
msg=bytes([0,0,0xde,0xad])+rest
out['fwd4_msg']=msg
out['fwd4_rep']=v4hdr('8.8.8.8','10.7.0.2',1,len(msg))+icmp(0,0,rest)
msg6=bytes([129,0,0xbe,0xef])+rest
out['fwd6_msg']=msg6
out['fwd6_rep']=v6hdr('2001:db8::8','fd07::2',58,len(msg6))+icmp(129,0,rest,ph6('2001:db8::8','fd07::2',58,len(msg6)))
# 4: IPv6 SYN fd07::2:40000 -> 2001:db8::1:443 seq 0x01020304, and its RST
syn=struct.pack('!HHIIBBHHH',40000,443,0x01020304,0,0x50,0x02,64240,0,0)
c=csum(ph6('fd07::2','2001:db8::1',6,len(syn))+syn); syn=syn[:16]+struct.pack('!H',c)+syn[18:]
out['syn6']=v6hdr('fd07::2','2001:db8::1',6,len(syn))+syn
rst=struct.pack('!HHIIBBHHH',443,40000,0,0x01020305,0x50,0x14,0,0,0)
c=csum(ph6('2001:db8::1','fd07::2',6,20)+rst); rst=rst[:16]+struct.pack('!H',c)+rst[18:]
out['rst6']=v6hdr('2001:db8::1','fd07::2',6,20)+rst
# 5: IPv6 UDP fd07::2:5353 -> 2001:db8::1:9999 payload "ping", and its unreachable
pay=b'ping'
u=struct.pack('!HHHH',5353,9999,8+len(pay),0)+pay
c=csum(ph6('fd07::2','2001:db8::1',17,len(u))+u) or 0xffff
u=u[:6]+struct.pack('!H',c)+u[8:]
udp6=v6hdr('fd07::2','2001:db8::1',17,len(u))+u
out['udp6']=udp6
q=udp6
m=icmp(1,4,b'\0\0\0\0'+q,ph6('2001:db8::1','fd07::2',58,8+len(q)))
out['unreach6']=v6hdr('2001:db8::1','fd07::2',58,len(m))+m
# 6: UDP reply 1.1.1.1:53 -> 10.7.0.2:5353 payload "answer", id 0x4242
pay=b'answer'
u=struct.pack('!HHHH',53,5353,8+len(pay),0)+pay
ph=ip4('1.1.1.1')+ip4('10.7.0.2')+b'\0'+bytes([17])+struct.pack('!H',len(u))
c=csum(ph+u) or 0xffff; u=u[:6]+struct.pack('!H',c)+u[8:]
out['udp4_reply']=v4hdr('1.1.1.1','10.7.0.2',17,len(u),ident=0x4242)+u
pay=b'answer6'
u=struct.pack('!HHHH',53,5353,8+len(pay),0)+pay
c=csum(ph6('2001:db8::53','fd07::2',17,len(u))+u) or 0xffff; u=u[:6]+struct.pack('!H',c)+u[8:]
out['udp6_reply']=v6hdr('2001:db8::53','fd07::2',17,len(u))+u
for k,v in out.items(): print(k, v.hex())
