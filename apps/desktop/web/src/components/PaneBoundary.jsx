// Keeps a pane's failure inside the pane: a pane that throws while drawing is
// replaced by a short error line and the error is logged, while the top bar,
// the tabs and the rest of the window go on working. A new key (another tab)
// starts afresh.
import { Component } from 'react';
import { asText } from '../serverData.js';

export default class PaneBoundary extends Component {
  constructor(props) {
    super(props);
    this.state = { failed: false, message: '' };
  }

  static getDerivedStateFromError(error) {
    return { failed: true, message: error instanceof Error ? error.message : asText(error) };
  }

  componentDidCatch(error, info) {
    console.error('pane failed:', error, info?.componentStack ?? '');
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return <div className="form-error">{`此处内容无法显示：${this.state.message}`}</div>;
  }
}
