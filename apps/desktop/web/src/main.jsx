// Entry of the page: mounts the application root into #root.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './styles.css';
import AppRoot from './AppRoot.jsx';

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <AppRoot />
  </StrictMode>,
);
