// A scripted fleet hub for the hub link's tests. It listens on 127.0.0.1 (TLS when given a
// certificate), accepts WebSocket links on /v1/link and is driven line by line:
//
// standard input:
//
//	status N     answer later handshakes with status N instead of upgrading (0: upgrade again)
//	send TEXT    send TEXT as one text message on the current link
//	big N        send a text message of N bytes
//	ping DATA    send a ping carrying DATA
//	close        close the current link's connection
//	tstatus N    answer later tunnel handshakes with status N instead of upgrading (0: upgrade)
//	get ID METHOD PATH USER ROLE [N]
//	             sends N (default 1) requests at once through the current tunnel, each on a
//	             stream of its own, with X-Remote-User USER and X-Remote-Role ROLE ("-": the
//	             header is left out); prints one "answer" line per request
//	body ID N    POSTs N bytes to /echo through the tunnel and prints "answer"
//	ws ID PATH TEXT
//	             opens a WebSocket at PATH through the tunnel, sends TEXT and prints the first
//	             message back as an "answer" (status 101)
//	wsas ID PATH ROLE text|binary TEXT
//	             opens a WebSocket at PATH as the user "hub user" of ROLE, sends TEXT ("\n" in
//	             it a line feed) as a text or binary message and prints every message until the
//	             gateway closes, with the close's "CODE TEXT", as one "answer"
//	tclose       closes the current tunnel's connection
//
// standard output:
//
//	listening PORT
//	handshake {"path":..,"authorization":..,"userAgent":..,"compression":..}
//	refused N
//	frame TEXT   each text message received, its final line feed removed
//	pong DATA
//	ended        the current link's read failed
//	tunnel {"path":..,"authorization":..,"userAgent":..,"tunnel":..}
//	trefused N
//	topen        the current tunnel's multiplexer is up
//	answer {"id":..,"status":..,"body":..,"error":..}
//	tended       the current tunnel's session ended
package main

import (
	"bufio"
	"bytes"
	"context"
	"crypto/tls"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

type hub struct {
	mu      sync.Mutex
	status  int
	conn    *websocket.Conn
	out     sync.Mutex
	tstatus int
	tconn   *websocket.Conn
	tsess   *yamux.Session
}

// The tunnel's WebSocket as a byte stream: binary messages carry the bytes; each write is one
// message.
type wsStream struct {
	c   *websocket.Conn
	r   io.Reader
	wmu sync.Mutex
}

func (w *wsStream) Read(p []byte) (int, error) {
	for {
		if w.r == nil {
			kind, r, err := w.c.NextReader()
			if err != nil {
				return 0, err
			}
			if kind != websocket.BinaryMessage {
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

func (w *wsStream) Write(p []byte) (int, error) {
	w.wmu.Lock()
	defer w.wmu.Unlock()
	if err := w.c.WriteMessage(websocket.BinaryMessage, p); err != nil {
		return 0, err
	}
	return len(p), nil
}

func (w *wsStream) Close() error { return w.c.Close() }

func (h *hub) tunnel(w http.ResponseWriter, r *http.Request) {
	if !h.admit(w, r, "tunnel", "tunnel", "X-Tunnel", "trefused", &h.tstatus) {
		return
	}
	up := websocket.Upgrader{ReadBufferSize: 32768, WriteBufferSize: 32768}
	c, err := up.Upgrade(w, r, nil)
	if err != nil {
		return
	}
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = io.Discard
	cfg.AcceptBacklog = 512
	sess, err := yamux.Client(&wsStream{c: c}, cfg)
	if err != nil {
		c.Close()
		return
	}
	h.mu.Lock()
	h.tconn = c
	h.tsess = sess
	h.mu.Unlock()
	h.say("topen")
	<-sess.CloseChan()
	h.say("tended")
}

func (h *hub) client() *http.Client {
	h.mu.Lock()
	sess := h.tsess
	h.mu.Unlock()
	return &http.Client{
		Timeout: 30 * time.Second,
		Transport: &http.Transport{
			DialContext: func(ctx context.Context, network, addr string) (net.Conn, error) {
				if sess == nil {
					return nil, fmt.Errorf("no tunnel")
				}
				return sess.Open()
			},
			MaxIdleConnsPerHost: 4,
		},
	}
}

// tunnelDialer dials WebSockets on new streams of the current tunnel.
func (h *hub) tunnelDialer() websocket.Dialer {
	h.mu.Lock()
	sess := h.tsess
	h.mu.Unlock()
	return websocket.Dialer{
		NetDialContext: func(ctx context.Context, network, addr string) (net.Conn, error) {
			if sess == nil {
				return nil, fmt.Errorf("no tunnel")
			}
			return sess.Open()
		},
		HandshakeTimeout: 10 * time.Second,
	}
}

func (h *hub) webSocket(id, path, text string) {
	res := map[string]interface{}{"id": id}
	d := h.tunnelDialer()
	c, resp, err := d.Dial("ws://gateway"+path, nil)
	if err != nil {
		res["error"] = err.Error()
	} else {
		res["status"] = resp.StatusCode
		c.WriteMessage(websocket.TextMessage, []byte(text))
		_, msg, err := c.ReadMessage()
		if err != nil {
			res["error"] = err.Error()
		}
		res["body"] = string(msg)
		c.Close()
	}
	line, _ := json.Marshal(res)
	h.say("answer %s", line)
}

// webSocketAs opens a WebSocket at path through the tunnel as a hub user of the given role,
// sends text (as a binary message when binary) and collects every message until the gateway
// closes the connection or 10 s pass; the answer carries them and the close's code and text.
func (h *hub) webSocketAs(id, path, role string, binary bool, text string) {
	res := map[string]interface{}{"id": id}
	d := h.tunnelDialer()
	hdr := http.Header{}
	hdr.Set("X-Remote-User", "hub user")
	hdr.Set("X-Remote-Role", role)
	c, resp, err := d.Dial("ws://gateway"+path, hdr)
	if resp != nil {
		res["status"] = resp.StatusCode
	}
	if err != nil {
		res["error"] = err.Error()
	} else {
		kind := websocket.TextMessage
		if binary {
			kind = websocket.BinaryMessage
		}
		c.WriteMessage(kind, []byte(strings.ReplaceAll(text, "\\n", "\n")))
		c.SetReadDeadline(time.Now().Add(10 * time.Second))
		var body []byte
		for {
			_, msg, err := c.ReadMessage()
			if err != nil {
				if ce, ok := err.(*websocket.CloseError); ok {
					res["close"] = fmt.Sprintf("%d %s", ce.Code, ce.Text)
				} else {
					res["error"] = err.Error()
				}
				break
			}
			body = append(body, msg...)
		}
		res["body"] = string(body)
		c.Close()
	}
	line, _ := json.Marshal(res)
	h.say("answer %s", line)
}

func (h *hub) answer(id string, req *http.Request, c *http.Client) {
	res := map[string]interface{}{"id": id}
	resp, err := c.Do(req)
	if err != nil {
		res["error"] = err.Error()
	} else {
		b, _ := io.ReadAll(resp.Body)
		resp.Body.Close()
		res["status"] = resp.StatusCode
		res["body"] = string(b)
	}
	line, _ := json.Marshal(res)
	h.say("answer %s", line)
}

func (h *hub) fresh(id, path string, n int) {
	cl := h.client()
	ok := 0
	var last error
	for i := 0; i < n; i++ {
		req, _ := http.NewRequest("GET", "http://gateway"+path, nil)
		req.Close = true
		resp, err := cl.Do(req)
		if err != nil {
			last = err
			continue
		}
		io.Copy(io.Discard, resp.Body)
		resp.Body.Close()
		if resp.StatusCode == 200 {
			ok++
		}
	}
	res := map[string]interface{}{"id": id, "ok": ok}
	if last != nil {
		res["error"] = last.Error()
	}
	line, _ := json.Marshal(res)
	h.say("answer %s", line)
}

func (h *hub) say(format string, args ...interface{}) {
	h.out.Lock()
	defer h.out.Unlock()
	fmt.Printf(format+"\n", args...)
}

// Prints the handshake's headers (and one more, under `key`) and answers it with the status
// *status names instead of upgrading, when that is not 0; true when the handshake may go on.
func (h *hub) admit(w http.ResponseWriter, r *http.Request, word, key, header, refusedWord string, status *int) bool {
	head, _ := json.Marshal(map[string]string{
		"path":          r.URL.Path,
		"authorization": r.Header.Get("Authorization"),
		"userAgent":     r.Header.Get("User-Agent"),
		key:             r.Header.Get(header),
	})
	h.say("%s %s", word, head)
	h.mu.Lock()
	refuse := *status
	h.mu.Unlock()
	if refuse != 0 {
		h.say("%s %d", refusedWord, refuse)
		http.Error(w, http.StatusText(refuse), refuse)
		return false
	}
	return true
}

func (h *hub) link(w http.ResponseWriter, r *http.Request) {
	if !h.admit(w, r, "handshake", "compression", "Sec-WebSocket-Extensions", "refused", &h.status) {
		return
	}
	up := websocket.Upgrader{}
	c, err := up.Upgrade(w, r, nil)
	if err != nil {
		return
	}
	c.SetPongHandler(func(data string) error {
		h.say("pong %s", data)
		return nil
	})
	h.mu.Lock()
	h.conn = c
	h.mu.Unlock()
	for {
		_, data, err := c.ReadMessage()
		if err != nil {
			h.say("ended")
			return
		}
		h.say("frame %s", strings.TrimSuffix(string(data), "\n"))
	}
}

func (h *hub) current() *websocket.Conn {
	h.mu.Lock()
	defer h.mu.Unlock()
	return h.conn
}

func main() {
	cert := flag.String("cert", "", "certificate file (TLS when given)")
	key := flag.String("key", "", "key file")
	flag.Parse()

	h := &hub{}
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	if *cert != "" {
		pair, err := tls.LoadX509KeyPair(*cert, *key)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		ln = tls.NewListener(ln, &tls.Config{Certificates: []tls.Certificate{pair}})
	}
	mux := http.NewServeMux()
	mux.HandleFunc("/v1/link", h.link)
	mux.HandleFunc("/v1/tunnel", h.tunnel)
	go http.Serve(ln, mux)
	h.say("listening %d", ln.Addr().(*net.TCPAddr).Port)

	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<22)
	for in.Scan() {
		word, rest, _ := strings.Cut(in.Text(), " ")
		c := h.current()
		// gorilla allows one writer at a time; only this loop writes.
		switch word {
		case "status":
			n, _ := strconv.Atoi(rest)
			h.mu.Lock()
			h.status = n
			h.mu.Unlock()
			h.say("ok")
		case "send":
			if c != nil {
				c.WriteMessage(websocket.TextMessage, []byte(rest))
			}
		case "big":
			n, _ := strconv.Atoi(rest)
			if c != nil {
				c.WriteMessage(websocket.TextMessage, []byte(strings.Repeat("x", n)))
			}
		case "ping":
			if c != nil {
				c.WriteMessage(websocket.PingMessage, []byte(rest))
			}
		case "close":
			if c != nil {
				c.UnderlyingConn().Close()
			}
		case "tstatus":
			n, _ := strconv.Atoi(rest)
			h.mu.Lock()
			h.tstatus = n
			h.mu.Unlock()
			h.say("ok")
		case "get":
			f := strings.Fields(rest)
			if len(f) < 5 {
				continue
			}
			n := 1
			if len(f) > 5 {
				n, _ = strconv.Atoi(f[5])
			}
			cl := h.client()
			for i := 0; i < n; i++ {
				req, _ := http.NewRequest(f[1], "http://gateway"+f[2], nil)
				if f[3] != "-" {
					req.Header.Set("X-Remote-User", f[3])
				}
				if f[4] != "-" {
					req.Header.Set("X-Remote-Role", f[4])
				}
				go h.answer(f[0], req, cl)
			}
		case "fresh":
			// fresh <id> <path> <n>: n requests one after another, each on a stream of its
			// own that ends with it; one answer line with the number answered 200.
			f := strings.Fields(rest)
			if len(f) < 3 {
				continue
			}
			n, _ := strconv.Atoi(f[2])
			go h.fresh(f[0], f[1], n)
		case "body":
			f := strings.Fields(rest)
			if len(f) < 2 {
				continue
			}
			n, _ := strconv.Atoi(f[1])
			req, _ := http.NewRequest("POST", "http://gateway/echo", bytes.NewReader(bytes.Repeat([]byte("b"), n)))
			go h.answer(f[0], req, h.client())
		case "ws":
			f := strings.SplitN(rest, " ", 3)
			if len(f) < 3 {
				continue
			}
			go h.webSocket(f[0], f[1], f[2])
		case "wsas":
			// wsas ID PATH ROLE text|binary TEXT ("\n" in TEXT is a line feed)
			f := strings.SplitN(rest, " ", 5)
			if len(f) < 5 {
				continue
			}
			go h.webSocketAs(f[0], f[1], f[2], f[3] == "binary", f[4])
		case "tclose":
			h.mu.Lock()
			tc := h.tconn
			h.mu.Unlock()
			if tc != nil {
				tc.UnderlyingConn().Close()
			}
		}
	}
}
