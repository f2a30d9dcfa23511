// A tiny exporter for the query-execution end-to-end test: a native
// histogram and a counter with known observations and exemplars, served in
// the formats Prometheus negotiates (protobuf when native histograms are on).
package main

import (
	"fmt"
	"net/http"
	"os"

	"github.com/prometheus/client_golang/prometheus"
	"github.com/prometheus/client_golang/prometheus/promhttp"
)

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: querydata_exporter <port>")
		os.Exit(2)
	}
	reg := prometheus.NewRegistry()
	h := prometheus.NewHistogram(prometheus.HistogramOpts{
		Name:                        "e2e_latency_seconds",
		Help:                        "Known observations.",
		Buckets:                     []float64{0.1, 1, 10},
		NativeHistogramBucketFactor: 1.1,
	})
	c := prometheus.NewCounter(prometheus.CounterOpts{Name: "e2e_requests_total", Help: "Known count."})
	reg.MustRegister(h, c)
	obs := []struct {
		v     float64
		n     int
		trace string
	}{{0.05, 10, "fast"}, {0.5, 5, "medium"}, {2, 1, "slow"}}
	for _, o := range obs {
		for i := 0; i < o.n; i++ {
			h.(prometheus.ExemplarObserver).ObserveWithExemplar(o.v, prometheus.Labels{"trace_id": o.trace})
		}
	}
	c.(prometheus.ExemplarAdder).AddWithExemplar(16, prometheus.Labels{"trace_id": "count"})
	http.Handle("/metrics", promhttp.HandlerFor(reg, promhttp.HandlerOpts{EnableOpenMetrics: true}))
	if err := http.ListenAndServe("127.0.0.1:"+os.Args[1], nil); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
