// The far end of the remote-access tunnel, for tests and the multiplexer's
// benchmark, on hashicorp's yamux and gorilla's WebSocket.
//
// Serve mode (the default) listens on a loopback address and prints it on
// its first line; with -platform it passes every path it does not serve
// itself on to that address (the fake platform), so that it stands in for the
// whole platform host. /api/u/velmont/tunnel takes the service's WebSocket when
// the bearer token and X-Pelmar are right, and runs yamux in the client role
// over it (each write one binary message). /control/... lets a test steer it:
//
//	GET  /control/state              attempts, sessions, the last handshake's headers, whether a session is up
//	POST /control/refuse?status=N    the next handshakes are answered N with the request's body
//	POST /control/accept             handshakes are taken again
//	POST /control/split?size=N       writes go out in messages of at most N bytes (0: whole)
//	POST /control/text               the next write goes out as a text message
//	POST /control/kick?reason=R      closes the WebSocket with code 4001 and R
//	POST /control/goaway             sends Go Away
//	POST /control/request            sends the body on a new stream, answers what came back until its end
//	POST /control/compare?addr=A&small=P&big=Q&n=N&parallel=M
//	                                 the same GET requests through the tunnel and straight to the
//	                                 service at A: N of P one after the other (p50 in ms), then
//	                                 rounds of M at once of Q, tunnel and direct in turn (MB/s),
//	                                 and in the same turns Q's answer from Go on both ends
//	                                 (this peer's WebSocket and yamux, and straight);
//	                                 answers the figures as JSON
//	POST /control/load?streams=N&size=M
//	                                 N streams at once, each a POST /echo of M bytes; answers
//	                                 {"ok":n,"failed":[...]} after comparing every answer byte for byte
//
// The peer reads each answer whole before it closes its stream: the yamux
// of Debian's snapshot loses data of a stream closed while reading.
//
// Bench mode (-bench ours|peer) opens -streams streams of -size bytes over
// a socket pair and prints "MB/s <n>": "ours" runs the client role over
// descriptor 3 (the other end is the service's yamux, which echoes); "peer"
// makes the pair itself and echoes with yamux's server role.
package main

import (
	"bufio"
	"bytes"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"net/http/httputil"
	"net/url"
	"os"
	"sort"
	"strconv"
	"sync"
	"syscall"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

type wsConn struct {
	c     *websocket.Conn
	wmu   sync.Mutex
	split *int
	text  *bool
	r     io.Reader
}

func (w *wsConn) Read(p []byte) (int, error) {
	for {
		if w.r == nil {
			t, r, err := w.c.NextReader()
			if err != nil {
				return 0, err
			}
			if t != websocket.BinaryMessage {
				continue
			}
			w.r = r
		}
		n, err := w.r.Read(p)
		if err == io.EOF {
			w.r = nil
			if n > 0 {
				return n, nil
			}
			continue
		}
		return n, err
	}
}

func (w *wsConn) Write(p []byte) (int, error) {
	w.wmu.Lock()
	defer w.wmu.Unlock()
	typ := websocket.BinaryMessage
	if *w.text {
		*w.text = false
		typ = websocket.TextMessage
	}
	size := *w.split
	if size <= 0 {
		size = len(p)
	}
	for off := 0; off < len(p); off += size {
		end := off + size
		if end > len(p) {
			end = len(p)
		}
		if err := w.c.WriteMessage(typ, p[off:end]); err != nil {
			return off, err
		}
	}
	return len(p), nil
}

func (w *wsConn) Close() error { return w.c.Close() }

type peer struct {
	token string

	mu         sync.Mutex
	attempts   int
	sessions   int
	headers    map[string]string
	refuse     int
	refuseBody []byte
	split      int
	text       bool
	conn       *wsConn
	sess       *yamux.Session
}

func clientConfig() *yamux.Config {
	cfg := yamux.DefaultConfig()
	cfg.EnableKeepAlive = false
	cfg.MaxStreamWindowSize = 256 << 10
	cfg.LogOutput = io.Discard
	return cfg
}

func (p *peer) tunnel(w http.ResponseWriter, r *http.Request) {
	p.mu.Lock()
	p.attempts++
	p.headers = map[string]string{}
	for _, k := range []string{"Authorization", "X-Pelmar", "X-Pelmar-Machine-Id", "X-Pelmar-Machine-Name", "X-Pelmar-Projects"} {
		if v, ok := r.Header[k]; ok {
			p.headers[k] = v[0]
		}
	}
	refuse, body := p.refuse, p.refuseBody
	p.mu.Unlock()
	if refuse != 0 {
		w.WriteHeader(refuse)
		w.Write(body)
		return
	}
	if r.Header.Get("Authorization") != "Bearer "+p.token || r.Header.Get("X-Pelmar") != "1" {
		http.Error(w, `{"code":"unauthorized","message":"bad token"}`, http.StatusUnauthorized)
		return
	}
	up := websocket.Upgrader{ReadBufferSize: 64 << 10, WriteBufferSize: 64 << 10}
	c, err := up.Upgrade(w, r, nil)
	if err != nil {
		return
	}
	conn := &wsConn{c: c}
	p.mu.Lock()
	conn.split, conn.text = &p.split, &p.text
	p.mu.Unlock()
	sess, err := yamux.Client(conn, clientConfig())
	if err != nil {
		c.Close()
		return
	}
	p.mu.Lock()
	p.sessions++
	p.conn, p.sess = conn, sess
	p.mu.Unlock()
}

func (p *peer) current() *yamux.Session {
	p.mu.Lock()
	defer p.mu.Unlock()
	return p.sess
}

// roundTrip sends req on a new stream and reads until the stream's end.
func roundTrip(sess *yamux.Session, req []byte) ([]byte, error) {
	st, err := sess.OpenStream()
	if err != nil {
		return nil, err
	}
	defer st.Close()
	if _, err := st.Write(req); err != nil {
		return nil, err
	}
	return io.ReadAll(st)
}

func pattern(i, size int) []byte {
	b := make([]byte, size)
	x := uint32(i*2654435761 + 1)
	for j := range b {
		x ^= x << 13
		x ^= x >> 17
		x ^= x << 5
		b[j] = byte(x)
	}
	return b
}

// echoOnce posts body to /echo on a new stream and checks the answer.
func echoOnce(sess *yamux.Session, body []byte) error {
	st, err := sess.OpenStream()
	if err != nil {
		return err
	}
	defer st.Close()
	errc := make(chan error, 1)
	go func() {
		head := fmt.Sprintf("POST /echo HTTP/1.1\r\nHost: tunnel\r\nContent-Length: %d\r\nConnection: close\r\n\r\n", len(body))
		if _, err := st.Write([]byte(head)); err != nil {
			errc <- err
			return
		}
		_, err := st.Write(body)
		errc <- err
	}()
	resp, err := http.ReadResponse(bufio.NewReader(st), nil)
	if err != nil {
		return err
	}
	got, err := io.ReadAll(resp.Body)
	if err != nil {
		return err
	}
	if err := <-errc; err != nil {
		return err
	}
	if resp.StatusCode != 200 || !bytes.Equal(got, body) {
		return fmt.Errorf("status %d, %d bytes back of %d, equal %v", resp.StatusCode, len(got), len(body), bytes.Equal(got, body))
	}
	return nil
}

func (p *peer) control(w http.ResponseWriter, r *http.Request) {
	q := r.URL.Query()
	body, _ := io.ReadAll(r.Body)
	answer := func(v interface{}) { json.NewEncoder(w).Encode(v) }
	switch r.URL.Path {
	case "/control/state":
		p.mu.Lock()
		up := p.sess != nil && !p.sess.IsClosed()
		answer(map[string]interface{}{"attempts": p.attempts, "sessions": p.sessions, "headers": p.headers, "up": up})
		p.mu.Unlock()
	case "/control/refuse":
		n, _ := strconv.Atoi(q.Get("status"))
		p.mu.Lock()
		p.refuse, p.refuseBody = n, body
		p.mu.Unlock()
	case "/control/accept":
		p.mu.Lock()
		p.refuse = 0
		p.mu.Unlock()
	case "/control/split":
		n, _ := strconv.Atoi(q.Get("size"))
		p.mu.Lock()
		p.split = n
		p.mu.Unlock()
	case "/control/text":
		p.mu.Lock()
		p.text = true
		p.mu.Unlock()
	case "/control/kick":
		p.mu.Lock()
		conn := p.conn
		p.mu.Unlock()
		if conn == nil {
			http.Error(w, "no session", 409)
			return
		}
		conn.wmu.Lock()
		conn.c.WriteControl(websocket.CloseMessage, websocket.FormatCloseMessage(4001, q.Get("reason")), time.Now().Add(5*time.Second))
		conn.wmu.Unlock()
	case "/control/goaway":
		if s := p.current(); s != nil {
			s.GoAway()
		}
	case "/control/request":
		s := p.current()
		if s == nil {
			http.Error(w, "no session", 409)
			return
		}
		got, err := roundTrip(s, body)
		if err != nil {
			http.Error(w, err.Error(), 502)
			return
		}
		w.Write(got)
	case "/control/compare":
		s := p.current()
		if s == nil {
			http.Error(w, "no session", 409)
			return
		}
		n, _ := strconv.Atoi(q.Get("n"))
		parallel, _ := strconv.Atoi(q.Get("parallel"))
		got, err := compare(s, q.Get("addr"), q.Get("small"), q.Get("big"), n, parallel, string(body))
		if err != nil {
			http.Error(w, err.Error(), 502)
			return
		}
		answer(got)
	case "/control/load":
		s := p.current()
		if s == nil {
			http.Error(w, "no session", 409)
			return
		}
		n, _ := strconv.Atoi(q.Get("streams"))
		size, _ := strconv.Atoi(q.Get("size"))
		var wg sync.WaitGroup
		var fmu sync.Mutex
		failed := []string{}
		for i := 0; i < n; i++ {
			wg.Add(1)
			go func(i int) {
				defer wg.Done()
				if err := echoOnce(s, pattern(i, size)); err != nil {
					fmu.Lock()
					failed = append(failed, fmt.Sprintf("stream %d: %v", i, err))
					fmu.Unlock()
				}
			}(i)
		}
		wg.Wait()
		answer(map[string]interface{}{"ok": n - len(failed), "failed": failed})
	default:
		http.NotFound(w, r)
	}
}

// goService stands in for the service with Go on both ends: it answers
// every request with the same bytes, on a TCP listener of its own and on the
// streams of a tunnel made as the service makes its own (it dials the
// WebSocket, so that what it sends is masked, and takes yamux's server role)
// to a listener of this peer's making (the WebSocket's server, yamux's
// client role, as the platform's side).
type goService struct {
	tcp, ws net.Listener
	far     *websocket.Conn // the service's end
	sess    *yamux.Session  // the platform's end
}

func answerOnce(c net.Conn, answer []byte) {
	defer c.Close()
	br := bufio.NewReader(c)
	for {
		line, err := br.ReadString('\n')
		if err != nil {
			return
		}
		if line == "\r\n" {
			break
		}
	}
	c.Write(answer)
}

func newGoService(answer []byte) (*goService, error) {
	g := &goService{}
	var err error
	if g.tcp, err = net.Listen("tcp", "127.0.0.1:0"); err != nil {
		return nil, err
	}
	go func() {
		for {
			c, err := g.tcp.Accept()
			if err != nil {
				return
			}
			go answerOnce(c, answer)
		}
	}()
	if g.ws, err = net.Listen("tcp", "127.0.0.1:0"); err != nil {
		g.tcp.Close()
		return nil, err
	}
	sessions := make(chan *yamux.Session, 1)
	go http.Serve(g.ws, http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		up := websocket.Upgrader{ReadBufferSize: 64 << 10, WriteBufferSize: 64 << 10}
		c, err := up.Upgrade(w, r, nil)
		if err != nil {
			return
		}
		sess, err := yamux.Client(&wsConn{c: c, split: new(int), text: new(bool)}, clientConfig())
		if err != nil {
			c.Close()
			sess = nil
		}
		sessions <- sess
	}))
	d := websocket.Dialer{ReadBufferSize: 64 << 10, WriteBufferSize: 64 << 10}
	if g.far, _, err = d.Dial("ws://"+g.ws.Addr().String()+"/", nil); err != nil {
		g.tcp.Close()
		g.ws.Close()
		return nil, err
	}
	served, err := yamux.Server(&wsConn{c: g.far, split: new(int), text: new(bool)}, clientConfig())
	if err == nil {
		go func() {
			for {
				st, err := served.Accept()
				if err != nil {
					return
				}
				go answerOnce(st, answer)
			}
		}()
		g.sess = <-sessions
	}
	if g.sess == nil {
		g.close()
		return nil, fmt.Errorf("no yamux session over the WebSocket")
	}
	return g, nil
}

func (g *goService) close() {
	if g.sess != nil {
		g.sess.Close()
	}
	g.far.Close()
	g.tcp.Close()
	g.ws.Close()
}

// compare times the same requests through the tunnel and straight to the
// service at addr; relay holds the relay's header lines of the tunnelled ones.
func compare(sess *yamux.Session, addr, small, big string, n, parallel int, relay string) (map[string]float64, error) {
	req := func(path string, tunnelled bool) []byte {
		h := "GET " + path + " HTTP/1.1\r\nHost: " + addr + "\r\nX-Pelmar: 1\r\nConnection: close\r\n"
		if tunnelled {
			h += relay
		}
		return []byte(h + "\r\n")
	}
	// straight sends a request on a connection of its own to the address.
	straight := func(to string) func([]byte) ([]byte, error) {
		return func(b []byte) ([]byte, error) {
			c, err := net.Dial("tcp", to)
			if err != nil {
				return nil, err
			}
			defer c.Close()
			if _, err := c.Write(b); err != nil {
				return nil, err
			}
			return io.ReadAll(c)
		}
	}
	direct := straight(addr)
	tunnel := func(b []byte) ([]byte, error) { return roundTrip(sess, b) }
	ok := func(got []byte, err error) error {
		if err != nil {
			return err
		}
		if !bytes.HasPrefix(got, []byte("HTTP/1.1 200")) {
			end := len(got)
			if end > 200 {
				end = 200
			}
			return fmt.Errorf("answer %q", got[:end])
		}
		return nil
	}
	p50 := func(do func([]byte) ([]byte, error), b []byte) (float64, error) {
		times := make([]float64, 0, n)
		for i := 0; i < n; i++ {
			start := time.Now()
			if err := ok(do(b)); err != nil {
				return 0, err
			}
			times = append(times, float64(time.Since(start).Microseconds())/1000)
		}
		sort.Float64s(times)
		return times[len(times)/2], nil
	}
	// round sends parallel requests at once and answers the bytes read and
	// the time it took.
	round := func(do func([]byte) ([]byte, error), b []byte) (int64, time.Duration, error) {
		var bytesRead int64
		var mu sync.Mutex
		var first error
		start := time.Now()
		var wg sync.WaitGroup
		for i := 0; i < parallel; i++ {
			wg.Add(1)
			go func() {
				defer wg.Done()
				got, err := do(b)
				mu.Lock()
				defer mu.Unlock()
				if e := ok(got, err); e != nil && first == nil {
					first = e
				}
				bytesRead += int64(len(got))
			}()
		}
		wg.Wait()
		return bytesRead, time.Since(start), first
	}
	// rates takes turns, a round of each way in order, so that all see the
	// same load of the machine; answers the MB/s of each.
	type way struct {
		name string
		do   func([]byte) ([]byte, error)
		req  []byte
	}
	rates := func(ways []way) ([]float64, error) {
		const rounds = 4
		read := make([]int64, len(ways))
		took := make([]time.Duration, len(ways))
		for r := 0; r < rounds; r++ {
			for i, w := range ways {
				n, d, err := round(w.do, w.req)
				if err != nil {
					return nil, fmt.Errorf("%s: %v", w.name, err)
				}
				read[i], took[i] = read[i]+n, took[i]+d
			}
		}
		mb := make([]float64, len(ways))
		for i := range ways {
			mb[i] = float64(read[i]) / (1 << 20) / took[i].Seconds()
		}
		return mb, nil
	}
	out := map[string]float64{}
	var err error
	// Warm both paths first.
	if _, err = p50(tunnel, req(small, true)); err != nil {
		return nil, fmt.Errorf("tunnel: %v", err)
	}
	if out["tunnel_p50_ms"], err = p50(tunnel, req(small, true)); err != nil {
		return nil, fmt.Errorf("tunnel: %v", err)
	}
	if out["direct_p50_ms"], err = p50(direct, req(small, false)); err != nil {
		return nil, fmt.Errorf("direct: %v", err)
	}
	// The same answer from Go on both ends, through a tunnel of this peer's
	// own making and straight: the reference for the service's pair.
	answer, err := direct(req(big, false))
	if err = ok(answer, err); err != nil {
		return nil, fmt.Errorf("direct: %v", err)
	}
	g, err := newGoService(answer)
	if err != nil {
		return nil, fmt.Errorf("the Go service: %v", err)
	}
	defer g.close()
	goDirect := straight(g.tcp.Addr().String())
	goTunnel := func(b []byte) ([]byte, error) { return roundTrip(g.sess, b) }
	mb, err := rates([]way{
		{"tunnel", tunnel, req(big, true)},
		{"direct", direct, req(big, false)},
		{"Go tunnel", goTunnel, req(big, false)},
		{"Go direct", goDirect, req(big, false)},
	})
	if err != nil {
		return nil, err
	}
	out["tunnel_mb_s"], out["direct_mb_s"], out["go_tunnel_mb_s"], out["go_direct_mb_s"] = mb[0], mb[1], mb[2], mb[3]
	return out, nil
}

// benchStreams runs n streams of size bytes each, written and read back at
// once, and answers the MB/s of the whole.
func benchStreams(sess *yamux.Session, n, size int) (float64, error) {
	bodies := make([][]byte, n)
	for i := range bodies {
		bodies[i] = pattern(i, size)
	}
	start := time.Now()
	var wg sync.WaitGroup
	errs := make(chan error, n)
	for i := 0; i < n; i++ {
		wg.Add(1)
		go func(body []byte) {
			defer wg.Done()
			st, err := sess.OpenStream()
			if err != nil {
				errs <- err
				return
			}
			defer st.Close()
			go func() {
				st.Write(body)
			}()
			got := make([]byte, len(body))
			if _, err := io.ReadFull(st, got); err != nil {
				errs <- err
				return
			}
			if !bytes.Equal(got, body) {
				errs <- fmt.Errorf("echo differs")
			}
		}(bodies[i])
	}
	wg.Wait()
	secs := time.Since(start).Seconds()
	close(errs)
	for err := range errs {
		return 0, err
	}
	return float64(n*size) / (1 << 20) / secs, nil
}

func serverEcho(sess *yamux.Session) {
	for {
		st, err := sess.AcceptStream()
		if err != nil {
			return
		}
		go func() {
			io.Copy(st, st)
			st.Close()
		}()
	}
}

func fileConn(fd int) (net.Conn, error) {
	f := os.NewFile(uintptr(fd), "pair")
	defer f.Close()
	return net.FileConn(f)
}

func main() {
	token := flag.String("token", "", "the bearer token the tunnel takes")
	bench := flag.String("bench", "", "ours or peer: run the benchmark instead of serving")
	streams := flag.Int("streams", 50, "benchmark streams")
	size := flag.Int("size", 10<<20, "bytes per benchmark stream")
	platform := flag.String("platform", "", "a platform address the peer passes every other path on to")
	flag.Parse()

	if *bench != "" {
		var client net.Conn
		var err error
		if *bench == "ours" {
			client, err = fileConn(3)
		} else {
			var fds [2]int
			fds, err = syscall.Socketpair(syscall.AF_UNIX, syscall.SOCK_STREAM, 0)
			if err == nil {
				var server net.Conn
				if client, err = fileConn(fds[0]); err == nil {
					server, err = fileConn(fds[1])
				}
				if err == nil {
					cfg := clientConfig()
					ss, _ := yamux.Server(server, cfg)
					go serverEcho(ss)
				}
			}
		}
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		sess, _ := yamux.Client(client, clientConfig())
		mbs, err := benchStreams(sess, *streams, *size)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		fmt.Printf("MB/s %.1f\n", mbs)
		return
	}

	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Printf("http://%s\n", ln.Addr())
	os.Stdout.Sync()
	p := &peer{token: *token}
	mux := http.NewServeMux()
	mux.HandleFunc("/api/u/velmont/tunnel", p.tunnel)
	mux.HandleFunc("/control/", p.control)
	if *platform != "" {
		u, err := url.Parse(*platform)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		mux.Handle("/", httputil.NewSingleHostReverseProxy(u))
	}
	// The test ends the peer by closing its standard input.
	go func() {
		io.Copy(io.Discard, os.Stdin)
		os.Exit(0)
	}()
	http.Serve(ln, mux)
}
